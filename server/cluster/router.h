// The router between sessions: everything that reaches another user's
// session goes through it, by user id, never by a pointer to the session.
// Deliveries of committed changes, presence, relays, the direct chat path,
// the take-over of an account by a newer login: the callers ask the router
// whether a user is online and hand it what the user is to get; where that
// session lives is the router's business. `LocalRouter` is the router of one
// node whose sessions are all its own.
//
// Threads: every call from any thread. Deliver keeps the order of the calls
// made from one thread to one user (the committer's, in commit order; one
// session's, in the order of its requests).
#ifndef VEXA_SERVER_CLUSTER_ROUTER_H_
#define VEXA_SERVER_CLUSTER_ROUTER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "server/cluster/delivery.h"
#include "server/cluster/endpoint.h"

namespace vexa::server {

// The chat messages that one read of a session has sent straight on and
// that are still owed a write (Router::FlushChat). What it holds is the
// router's own; the sending session keeps it, on its own thread, from one
// read to the next.
class ChatBatch {
 public:
  virtual ~ChatBatch() = default;
};

class Router {
 public:
  virtual ~Router() = default;

  // --- The sessions of this node ---

  // Makes `endpoint` `user`'s session. The session it replaces, if any, is
  // told that a newer login took over (Endpoint::PostEnd) and is no
  // longer the user's: its end tells no contact that the user left.
  virtual void Register(uint32_t user, std::shared_ptr<Endpoint> endpoint) = 0;
  // Takes `endpoint` out while it is `user`'s session; true if it was, and
  // the user then has no session.
  virtual bool Unregister(uint32_t user, const Endpoint* endpoint) = 0;
  // Whether `endpoint` is `user`'s session.
  virtual bool Holds(uint32_t user, const Endpoint* endpoint) const = 0;

  // --- Any user ---

  virtual bool IsOnline(uint32_t user) const = 0;
  // The users online on this node now, in no order.
  virtual std::vector<uint32_t> OnlineUsers() const = 0;
  // Hands `delivery` to the session of `delivery.user`; false, dropping it,
  // when the user is not online (what matters of it is stored already).
  virtual bool Deliver(Delivery delivery) = 0;
  // Makes the user's session end for `why`. For a take-over it is no longer
  // the user's from here on, so its end tells no contact that the user left;
  // closed by the operator or for a disabled account it stays the user's
  // until it has ended, and its end tells the contacts, as any end does.
  // False when the user has no session.
  virtual bool Close(uint32_t user, CloseReason why) = 0;

  // --- The direct chat path, on the sending session's thread ---

  // A batch for one sending session, used on its thread only.
  virtual std::unique_ptr<ChatBatch> NewChatBatch() = 0;
  // Sends a chat message (a whole frame) straight on to the session of
  // `recipient`, never overtaking what was delivered to it before. The frame
  // stays the caller's (what is sent is a copy), so one buffer serves every
  // message of a read. A run of messages to one recipient may be handed to
  // its session at once, at the next SendChat to another recipient or at
  // FlushChat, and the write may wait for FlushChat: a caller that sends the
  // user anything else (Deliver) calls FlushChat first, so that it does not
  // overtake them. False when the recipient is not online: the caller then
  // stores the frame.
  virtual bool SendChat(uint32_t recipient, const Frame& frame, ChatBatch& batch) = 0;
  // Hands over and writes what the batch's SendChat calls left, and empties
  // it.
  virtual void FlushChat(ChatBatch& batch) = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_ROUTER_H_
