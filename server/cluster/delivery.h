// What the router carries to a user's session: whole frames, and with them
// what the session is to do if it ends before the client has them, and the
// change to its contact set that a committed change makes.
#ifndef VEXA_SERVER_CLUSTER_DELIVERY_H_
#define VEXA_SERVER_CLUSTER_DELIVERY_H_

#include <cstdint>
#include <vector>

namespace vexa::server {

// A whole frame: the transport's header and the payload, made once on one
// thread and queued as it is on another session's connection.
using Frame = std::vector<uint8_t>;

// A frame for a session, with what to do if the session ends before the
// client's TCP has acknowledged it: an outbox item stays stored until then
// (and is then removed); a chat message that was to go straight through is
// stored for the recipient's next login.
struct OutFrame {
  Frame bytes;
  uint64_t outbox_id = 0;
  bool keep_if_undelivered = false;
};

// Something the session of `user` is to learn. The committer's jobs return
// them and the hub hands them to the router once the change is durable, in
// commit order; the router finds the user's session then, so a session
// registered by a login earlier in the same batch gets what later jobs of
// the batch deliver.
struct Delivery {
  enum class Change { kNone, kContactAdded, kContactRemoved };
  uint32_t user = 0;
  Change change = Change::kNone;
  uint32_t peer = 0;
  std::vector<OutFrame> frames;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_DELIVERY_H_
