// The counters of what the server's sessions and listener do, bumped where
// it happens (session, core, net) and read by the metrics endpoint and the
// control commands. Figures that exist anyway (sessions, bytes queued, the
// outbox) are not counted here but read when asked for.
//
// Threads: every counter from any thread (see counter.h); the object lives
// as long as the hub that holds it.
#ifndef VEXA_SERVER_BASE_SERVER_METRICS_H_
#define VEXA_SERVER_BASE_SERVER_METRICS_H_

#include "server/base/counter.h"

namespace vexa::server {

struct ServerMetrics {
  // Logins answered, by the status of the reply (VexaLoginStatus: 0
  // accepted, 1 wrong credentials, 2 malformed, 3 throttled, 4 unavailable).
  CounterByCode<5> logins;

  // Connections over the caps on those not logged in: closed unread as
  // they came (over the cap of one address, or the total one with no place
  // to take), and closed later because a newcomer from an address holding
  // fewer took their place.
  Counter connections_refused;
  Counter connections_evicted;

  // Chat messages: taken from clients to send on (whole, to a contact); of
  // those, written to the recipient's session, or stored durably for the
  // recipient's next login; and refused, by the ChatEvent code its sender
  // got (2 not a contact, 3 malformed, 4 rate limited: before they are
  // taken; 5 the recipient's outbox full, 6 not stored: after).
  Counter messages_taken;
  Counter messages_routed;
  Counter messages_stored;
  CounterByCode<7> messages_refused;

  // Contact requests made, by the answer the requester got from the server
  // (VexaContactAnswer; 0 when it was passed on to the user asked).
  CounterByCode<9> contact_requests;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_SERVER_METRICS_H_
