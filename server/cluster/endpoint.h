// What the router needs of a logged-in user's session on this node, so that
// it reaches one without knowing the session's type: post a delivery to it,
// tell it that a newer login took over, write a chat message straight to it,
// and learn whether it has ended. `Session` implements it.
//
// Threads: every call from any thread (the implementation hops onto its own
// where it must).
#ifndef VEXA_SERVER_CLUSTER_ENDPOINT_H_
#define VEXA_SERVER_CLUSTER_ENDPOINT_H_

#include "server/cluster/delivery.h"

namespace vexa::server {

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  virtual bool closed() const = 0;
  // A delivery, applied on the session's own thread in the order posted.
  virtual void Post(Delivery delivery) = 0;
  // A newer login of the account has taken over: told so, then closed.
  virtual void PostReplaced() = 0;
  // A chat message (a whole frame) from its sender's session, on the
  // sender's thread; true when the caller then owes it a FlushDirect after
  // the rest of its read.
  virtual bool DeliverChat(Frame frame) = 0;
  // Writes what DeliverChat queued.
  virtual void FlushDirect() = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_ENDPOINT_H_
