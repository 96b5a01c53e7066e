// Relay requests: a block for a contact (Relay/0), passed on as Relay/1 with
// its first four bytes set to the sender's id from the session, and the
// session's relay value (Relay/1), kept for `user list`.
#include <utility>

#include "server/session/session.h"

namespace vexa::server {

bool Session::HandleRelay(uint16_t sub_type, const uint8_t* payload, uint32_t length) {
  switch (sub_type) {
    case relay::kBlock: {
      if (length != kRelayBlockSize) break;
      const uint32_t target = GetU32(payload);
      if (contacts_.count(target) == 0) {
        Refuse(MainType::Relay, sub_type, "the target is not a contact");
        return true;
      }
      Frame frame = MakeFrame(MainType::Relay, relay::kData, payload, length);
      PutU32(frame.data() + 12, user_);
      Delivery delivery;
      delivery.user = target;
      delivery.frames.push_back(OutFrame{std::move(frame)});
      if (!hub_.router().Deliver(std::move(delivery))) {
        VEXA_LOG_AT(hub_.log(), kDebug, (LogContext{id_, user_, "relay"}),
                    "relay block for %u, who is offline", target);
      }
      return true;
    }
    case relay::kData: {
      if (length != 4) break;
      const uint32_t user = user_;
      const uint32_t value = GetU32(payload);
      // As the session value: nothing answers it, a failure neither.
      Store<bool>([user, value](Storage& storage, bool&,
                                std::vector<Delivery>&) { storage.SetRelayValue(user, value); },
                  [this](bool durable, bool&) {
                    if (!durable) Refuse(MainType::Relay, relay::kData, "storage failed");
                  });
      return true;
    }
    default:
      Refuse(MainType::Relay, sub_type, "not a request");
      return true;
  }
  Refuse(MainType::Relay, sub_type, "malformed request");
  return true;
}

}  // namespace vexa::server
