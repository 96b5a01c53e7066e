// The recording host of the end-to-end tests.
#include "tests/e2e/library_host.h"

#include <cstring>
#include <utility>

namespace vexa::testing {

LibraryHost* LibraryHost::Connect(uint16_t port) {
  auto* host = new LibraryHost;  // lives until the process ends, like a host's
  host->port_ = port;
  host->client_ = CreateVexaLogic();
  if (host->client_ == nullptr || !host->client_->Initialize(host) ||
      !host->client_->Connect(0x7F000001, port)) {
    return nullptr;
  }
  if (!host->WaitForCount(HostEvent::kState, 1)) return nullptr;
  return host->events()[0].id == 2 ? host : nullptr;
}

bool LibraryHost::Login(uint32_t user, const std::string& password, uint32_t version) {
  return client_->Login(wire::EncodeLogin(user, password, version));
}

bool LibraryHost::LogInAndWait(uint32_t user, const std::string& password) {
  return Login(user, password) && WaitForCount(HostEvent::kReady, Count(HostEvent::kReady) + 1);
}

bool LibraryHost::Say(uint32_t to, const std::string& text, uint32_t sender_id) {
  const std::string payload = wire::EncodeChat({VexaSenderKind::User, sender_id, to}, text);
  return client_->SendChatMessage(reinterpret_cast<const ChatMessage*>(payload.data()),
                                  static_cast<uint32_t>(payload.size()));
}

std::vector<HostEvent> LibraryHost::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

bool LibraryHost::WaitFor(const std::function<bool(const std::vector<HostEvent>&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool LibraryHost::WaitForCount(HostEvent::Kind kind, size_t n, HostEvent* event,
                               std::chrono::milliseconds timeout) {
  HostEvent found;
  const bool ok = WaitFor(
      [&](const std::vector<HostEvent>& events) {
        size_t seen = 0;
        for (const HostEvent& e : events) {
          if (e.kind == kind && ++seen == n) {
            found = e;
            return true;
          }
        }
        return false;
      },
      timeout);
  if (ok && event != nullptr) *event = found;
  return ok;
}

size_t LibraryHost::Count(HostEvent::Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const HostEvent& e : events_) n += e.kind == kind;
  return n;
}

bool LibraryHost::NoMore(HostEvent::Kind kind, std::chrono::milliseconds quiet) {
  const size_t now = Count(kind);
  return !WaitForCount(kind, now + 1, nullptr, quiet);
}

void LibraryHost::Note(HostEvent::Kind kind, uint32_t id, uint32_t value, std::string bytes) {
  HostEvent event;
  event.kind = kind;
  event.id = id;
  event.value = value;
  event.bytes = std::move(bytes);
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
}

void LibraryHost::OnConnectState(int32_t state) {
  Note(HostEvent::kState, static_cast<uint32_t>(state));
}
void LibraryHost::OnUserDataReady(VersionInfo version) {
  Note(HostEvent::kReady, version.userId, version.dataVersion,
       std::string(reinterpret_cast<const char*>(&version), sizeof(version)));
}
void LibraryHost::OnChatMessage(const ChatMessage* message, uint32_t length) {
  Note(HostEvent::kChat, message->senderId, message->senderKind,
       std::string(reinterpret_cast<const char*>(message), length));
}
void LibraryHost::OnChatEvent(const void* payload, uint32_t length) {
  uint32_t code = 0, recipient = 0;
  if (length >= 8) {
    std::memcpy(&code, payload, 4);
    std::memcpy(&recipient, static_cast<const char*>(payload) + 4, 4);
  }
  Note(HostEvent::kChatEvent, recipient, code,
       std::string(static_cast<const char*>(payload), length));
}
void LibraryHost::OnContactRequest(uint32_t userId, const uint8_t* details) {
  Note(HostEvent::kRequest, userId, 0, std::string(reinterpret_cast<const char*>(details), 116));
}
void LibraryHost::OnRelayValue(uint32_t value, uint32_t flag) {
  Note(HostEvent::kRelayValue, value, flag);
}
void LibraryHost::OnRelayData(const RelayBlock* block) {
  Note(HostEvent::kRelayData, 0, 0,
       std::string(reinterpret_cast<const char*>(block->bytes), sizeof(block->bytes)));
}
void LibraryHost::OnContactAnswer(uint32_t userId, const char* text, uint32_t code) {
  Note(HostEvent::kAnswer, userId, code, text);
}
void LibraryHost::OnContactUpdated(uint32_t userId) {
  Note(HostEvent::kUpdated, userId);
}
void LibraryHost::OnContactRemoved(uint32_t userId) {
  Note(HostEvent::kRemoved, userId);
}
void LibraryHost::OnReserved() {}
void LibraryHost::OnSubGroupAdded(int32_t groupId) {
  Note(HostEvent::kGroupAdded, static_cast<uint32_t>(groupId));
}

}  // namespace vexa::testing
