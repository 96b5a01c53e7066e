// What the handlers of received messages share: one delivery (the client, its
// held lock and the payload) and the handlers themselves, one per pair that the
// dispatch routes. Each handler runs with the lock held and the length already
// checked against its pair's rule (see dispatch.cc), and makes every host call
// through Tell.
#ifndef VEXA_CLIENT_INCOMING_H_
#define VEXA_CLIENT_INCOMING_H_

#include <cstdint>
#include <mutex>
#include <utility>

#include "client/client_logic.h"

namespace vexa::client {

struct Delivery {
  CVexaClientLogicImpl& client;
  std::unique_lock<std::recursive_mutex>& lock;
  const uint8_t* payload;  // length bytes; null only when length is 0
  uint32_t length;

  store::VexaLogicManager& store() { return *client.store(); }

  // Calls the host with the lock released. fn must carry copies of what it
  // passes that lives in the store: the store may change meanwhile.
  template <typename Fn>
  void Tell(Fn&& fn) {
    client.CallSink(lock, std::forward<Fn>(fn));
  }
};

using Handler = void (*)(Delivery& delivery);

// Account/1 to Account/7.
void HandleLoginReply(Delivery& d);
void HandleSubGroupList(Delivery& d);
void HandleMyProfile(Delivery& d);
void HandleContactUpdate(Delivery& d);
void HandleContactBatch(Delivery& d);
void HandleContactBatchLast(Delivery& d);

// Contact/0, 2, 4 and 5.
void HandleContactRequest(Delivery& d);
void HandleContactAnswer(Delivery& d);
void HandleContactRemoved(Delivery& d);
void HandleSubGroupAdded(Delivery& d);

// Chat/0 and Chat/1.
void HandleChatMessage(Delivery& d);
void HandleChatEvent(Delivery& d);

// Relay/1 to Relay/3.
void HandleRelayData(Delivery& d);
void HandleRelayValueOn(Delivery& d);
void HandleRelayValueOff(Delivery& d);

}  // namespace vexa::client

#endif  // VEXA_CLIENT_INCOMING_H_
