// The incoming dispatch: the table of every pair the client handles, with the
// length rule each one's payload must meet. Anything else is dropped before
// the lock is taken, so a message the client does not know has no effect.
#include "client/dispatch.h"

#include <mutex>

#include "client/client_logic.h"
#include "client/incoming.h"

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

struct Route {
  uint16_t mainType;
  uint16_t subType;
  LengthRule rule;
  uint32_t size;
  Handler handler;
};

constexpr Route kRoutes[] = {
    {MainType::Account, 1, LengthRule::kExactly, sizeof(VersionInfo), HandleLoginReply},
    {MainType::Account, 2, LengthRule::kRecords, sizeof(SubGroupInfo), HandleSubGroupList},
    {MainType::Account, 3, LengthRule::kExactly, sizeof(ProfileInfo), HandleMyProfile},
    {MainType::Account, 4, LengthRule::kAtLeast, sizeof(UserRecord), HandleContactUpdate},
    {MainType::Account, 5, LengthRule::kRecords, sizeof(UserRecord), HandleContactBatch},
    {MainType::Account, 6, LengthRule::kRecords, sizeof(UserRecord), HandleContactBatch},
    {MainType::Account, 7, LengthRule::kRecords, sizeof(UserRecord), HandleContactBatchLast},
    {MainType::Contact, 0, LengthRule::kExactly, 120, HandleContactRequest},
    {MainType::Contact, 2, LengthRule::kAtLeast, 8, HandleContactAnswer},
    {MainType::Contact, 4, LengthRule::kAtLeast, 4, HandleContactRemoved},
    {MainType::Contact, 5, LengthRule::kAtLeast, sizeof(SubGroupInfo), HandleSubGroupAdded},
    {MainType::Chat, 0, LengthRule::kAtLeast, kChatMessageHeadSize, HandleChatMessage},
    {MainType::Chat, 1, LengthRule::kAtLeast, 0, HandleChatEvent},
    {MainType::Relay, 1, LengthRule::kExactly, sizeof(RelayBlock), HandleRelayData},
    {MainType::Relay, 2, LengthRule::kExactly, 4, HandleRelayValueOn},
    {MainType::Relay, 3, LengthRule::kExactly, 4, HandleRelayValueOff},
};

const Route* FindRoute(uint16_t mainType, uint16_t subType) {
  for (const Route& route : kRoutes) {
    if (route.mainType == mainType && route.subType == subType) return &route;
  }
  return nullptr;
}

bool LengthFits(const Route& route, uint32_t length) {
  switch (route.rule) {
    case LengthRule::kExactly:
      return length == route.size;
    case LengthRule::kRecords:
      return true;
    case LengthRule::kAtLeast:
      return length >= route.size;
  }
  return false;
}

}  // namespace

void DispatchMessage(CVexaClientLogicImpl& client, const PacketHeader& header, const void* payload,
                     uint32_t length) {
  const Route* route = FindRoute(header.mainType, header.subType);
  if (route == nullptr || !LengthFits(*route, length)) return;
  std::unique_lock<std::recursive_mutex> lock(client.mutex());
  Delivery delivery{client, lock, static_cast<const uint8_t*>(payload), length};
  route->handler(delivery);
}

}  // namespace vexa::client
