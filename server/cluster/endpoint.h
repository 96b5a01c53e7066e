// What the router needs of a logged-in user's session on this node, so that
// it reaches one without knowing the session's type: post a delivery to it,
// tell it why it is made to end (a newer login took over, the operator), write
// a chat message straight to it,
// and learn whether it has ended. `Session` implements it.
//
// Threads: every call from any thread (the implementation hops onto its own
// where it must).
#ifndef VEXA_SERVER_CLUSTER_ENDPOINT_H_
#define VEXA_SERVER_CLUSTER_ENDPOINT_H_

#include <cstddef>
#include <cstdint>

#include "server/cluster/delivery.h"

namespace vexa::server {

// Why a user's session is made to end from outside it. Each is told to the
// session's client (a ChatEvent) before the close.
enum class CloseReason {
  kReplaced,  // a newer login of the account has taken over (110)
  kOperator,  // the server's operator closed it (111)
  kDisabled,  // the account was disabled or deleted (112)
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  virtual bool closed() const = 0;
  // A delivery, applied on the session's own thread in the order posted.
  virtual void Post(Delivery delivery) = 0;
  // The session is made to end from outside (see CloseReason): its client
  // is told why, then it is closed.
  virtual void PostEnd(CloseReason why) = 0;
  // Chat messages (one or more whole frames back to back, which the session
  // copies) from one sender's session, on the sender's thread, in their
  // order; true when the caller then owes it a FlushDirect after the rest of
  // its read.
  virtual bool DeliverChat(const uint8_t* frames, size_t size) = 0;
  // Writes what DeliverChat queued.
  virtual void FlushDirect() = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_ENDPOINT_H_
