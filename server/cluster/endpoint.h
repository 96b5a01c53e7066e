// What the rest of the server needs of a logged-in user's session, so that
// the directory of online users and the work that spans sessions reach one
// without knowing the session's type: post a delivery to it, tell it that a
// newer login took over, write a chat message straight to it, and learn
// whether it has ended. `Session` implements it.
//
// Threads: every call from any thread (the implementation hops onto its own
// where it must).
#ifndef VEXA_SERVER_CLUSTER_ENDPOINT_H_
#define VEXA_SERVER_CLUSTER_ENDPOINT_H_

#include <cstdint>
#include <vector>

namespace vexa::server {

// Declared with the hub (what a committed change tells a session); only named
// here, so the directory need not depend on the hub.
struct Delivery;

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
  virtual bool DeliverChat(std::vector<uint8_t> frame) = 0;
  // Writes what DeliverChat queued.
  virtual void FlushDirect() = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_ENDPOINT_H_
