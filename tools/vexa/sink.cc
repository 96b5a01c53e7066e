// Copying each callback's arguments into an Event for the main thread.
#include "tools/vexa/sink.h"

#include <cstring>

#include "wire/chat_block.h"

namespace vexa::cli {

namespace {

// Longest text taken from a contact answer; the library hands over a
// terminated copy, and this bounds the walk all the same.
constexpr size_t kMaxAnswerText = 4096;

// A callback must not throw into the library; an event that cannot be
// allocated is lost rather than taking the process down.
template <typename F>
void Guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

std::optional<UserInfo> Sink::CopyContact(uint32_t user_id) {
  const UserInfo* found = store_->FindUserInfo(user_id);
  if (found == nullptr) return std::nullopt;
  UserInfo copy;
  std::memcpy(&copy, found, sizeof(copy));
  return copy;
}

void Sink::OnConnectState(int32_t state) {
  Guarded([&] { inbox_->Push(Event(ConnectStateEvent{state})); });
}

void Sink::OnUserDataReady(VersionInfo version) {
  Guarded([&] { inbox_->Push(Event(UserDataReadyEvent{version})); });
}

void Sink::OnChatMessage(const ChatMessage* message, uint32_t length) {
  Guarded([&] {
    ChatMessageEvent event;
    if (message != nullptr) {
      event.payload.assign(reinterpret_cast<const char*>(message), length);
      if (length >= wire::kChatHeadSize) {
        event.sender = CopyContact(
            wire::ReadChatHead(reinterpret_cast<const uint8_t*>(message), length).sender_id);
      }
    }
    inbox_->Push(Event(std::move(event)));
  });
}

void Sink::OnChatEvent(const void* payload, uint32_t length) {
  Guarded([&] {
    ChatEventEvent event;
    if (payload != nullptr) event.payload.assign(static_cast<const char*>(payload), length);
    inbox_->Push(Event(std::move(event)));
  });
}

void Sink::OnContactRequest(uint32_t userId, const uint8_t* details) {
  Guarded([&] {
    ContactRequestEvent event{userId, std::string()};
    if (details != nullptr) {
      event.details.assign(reinterpret_cast<const char*>(details), sizeof(ProfileInfo::body));
    }
    inbox_->Push(Event(std::move(event)));
  });
}

void Sink::OnRelayValue(uint32_t value, uint32_t flag) {
  Guarded([&] { inbox_->Push(Event(RelayValueEvent{value, flag})); });
}

void Sink::OnRelayData(const RelayBlock* block) {
  Guarded([&] {
    RelayDataEvent event;
    std::memset(&event.block, 0, sizeof(event.block));
    if (block != nullptr) std::memcpy(&event.block, block, sizeof(event.block));
    inbox_->Push(Event(event));
  });
}

void Sink::OnContactAnswer(uint32_t userId, const char* text, uint32_t code) {
  Guarded([&] {
    ContactAnswerEvent event{userId, std::string(), code, CopyContact(userId)};
    if (text != nullptr) event.text.assign(text, strnlen(text, kMaxAnswerText));
    inbox_->Push(Event(std::move(event)));
  });
}

void Sink::OnContactUpdated(uint32_t userId) {
  Guarded([&] { inbox_->Push(Event(ContactUpdatedEvent{userId, CopyContact(userId)})); });
}

void Sink::OnContactRemoved(uint32_t userId) {
  // Still in the store during this call; gone once it returns.
  Guarded([&] { inbox_->Push(Event(ContactRemovedEvent{userId, CopyContact(userId)})); });
}

void Sink::OnSubGroupAdded(int32_t groupId) {
  Guarded([&] {
    SubGroupAddedEvent event{groupId, std::nullopt};
    if (const SubGroupInfo* found = store_->FindSubGroup(groupId)) {
      SubGroupInfo copy;
      std::memcpy(&copy, found, sizeof(copy));
      event.group = copy;
    }
    inbox_->Push(Event(std::move(event)));
  });
}

}  // namespace vexa::cli
