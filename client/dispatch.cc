// The incoming dispatch: the table of every pair the client handles, with the
// length rule each one's payload must meet. Anything else is dropped before
// the lock is taken, so a message the client does not know has no effect.
#include "client/client_logic.h"
#include "client/payload.h"
#include "wire/chat_block.h"
#include "wire/messages.h"

namespace vexa::client {

namespace {

enum class LengthRule {
  // The payload is one record of exactly `size` bytes.
  kExactly,
  // The payload is records of `size` bytes; bytes after the last whole one are
  // ignored, and no record at all is a valid list.
  kRecords,
  // The handler reads a fixed part of `size` bytes (and maybe a text after
  // it); a shorter payload cannot be what the server meant.
  kAtLeast,
};

bool LengthFits(LengthRule rule, uint32_t size, uint32_t length) {
  switch (rule) {
    case LengthRule::kExactly:
      return length == size;
    case LengthRule::kRecords:
      return true;
    case LengthRule::kAtLeast:
      return length >= size;
  }
  return false;
}

}  // namespace

CVexaClientLogicImpl::Handler CVexaClientLogicImpl::FindHandler(const PacketHeader& header,
                                                                uint32_t length) {
  struct Route {
    uint16_t mainType;
    uint16_t subType;
    LengthRule rule;
    uint32_t size;
    Handler handler;
  };
  using C = CVexaClientLogicImpl;
  using namespace wire;
  static constexpr Route kRoutes[] = {
      {MainType::Account, account::kLogin, LengthRule::kExactly, sizeof(VersionInfo),
       &C::HandleLoginReply},
      {MainType::Account, account::kSubGroupList, LengthRule::kRecords, sizeof(SubGroupInfo),
       &C::HandleSubGroupList},
      {MainType::Account, account::kMyProfile, LengthRule::kExactly, sizeof(ProfileInfo),
       &C::HandleMyProfile},
      {MainType::Account, account::kContactUpdate, LengthRule::kAtLeast, sizeof(UserRecord),
       &C::HandleContactUpdate},
      {MainType::Account, account::kContactBatch, LengthRule::kRecords, sizeof(UserRecord),
       &C::HandleContactBatch},
      {MainType::Account, account::kContactBatchMore, LengthRule::kRecords, sizeof(UserRecord),
       &C::HandleContactBatch},
      {MainType::Account, account::kContactBatchLast, LengthRule::kRecords, sizeof(UserRecord),
       &C::HandleContactBatchLast},
      {MainType::Contact, contact::kRequest, LengthRule::kExactly, kContactRequestSize,
       &C::HandleContactRequest},
      {MainType::Contact, contact::kAnswered, LengthRule::kAtLeast, kContactAnswerTextOffset,
       &C::HandleContactAnswer},
      {MainType::Contact, contact::kRemove, LengthRule::kAtLeast, kU32Size,
       &C::HandleContactRemoved},
      {MainType::Contact, contact::kCreateGroup, LengthRule::kAtLeast, sizeof(SubGroupInfo),
       &C::HandleSubGroupAdded},
      {MainType::Chat, chat::kMessage, LengthRule::kAtLeast, kChatHeadSize, &C::HandleChatMessage},
      {MainType::Chat, chat::kEvent, LengthRule::kAtLeast, 0, &C::HandleChatEvent},
      {MainType::Relay, relay::kData, LengthRule::kExactly, sizeof(RelayBlock),
       &C::HandleRelayData},
      {MainType::Relay, relay::kOnline, LengthRule::kExactly, kU32Size, &C::HandleRelayValueOn},
      {MainType::Relay, relay::kOffline, LengthRule::kExactly, kU32Size, &C::HandleRelayValueOff},
  };
  for (const Route& route : kRoutes) {
    if (route.mainType == header.mainType && route.subType == header.subType) {
      return LengthFits(route.rule, route.size, length) ? route.handler : nullptr;
    }
  }
  return nullptr;
}

int32_t CVexaClientLogicImpl::OnReceive(const PacketHeader* header, const void* payload,
                                        uint32_t length) noexcept {
  if (header == nullptr || (payload == nullptr && length != 0)) return 0;
  const Handler handler = FindHandler(*header, length);
  if (handler == nullptr) return 0;
  const Payload received{static_cast<const uint8_t*>(payload), length};
  // The handlers are called through the table, where the analysis cannot
  // follow; each is declared REQUIRES(mutex()) and this is its only caller.
  return Guarded(0, [this, handler, &received]() REQUIRES(mutex()) {
    (this->*handler)(received);
    return 0;
  });
}

}  // namespace vexa::client
