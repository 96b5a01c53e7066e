// The router of a node that holds every session itself: the directory of
// this node's online users, and each call carried out on the session found
// there (see router.h for the contract).
//
// Threads: every call from any thread; the directory's shard lock is held
// only around the map, never while a session is called.
#ifndef VEXA_SERVER_CLUSTER_LOCAL_ROUTER_H_
#define VEXA_SERVER_CLUSTER_LOCAL_ROUTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/cluster/directory.h"
#include "server/cluster/router.h"

namespace vexa::server {

class LocalRouter final : public Router {
 public:
  void Register(uint32_t user, std::shared_ptr<Endpoint> endpoint) override;
  bool Unregister(uint32_t user, const Endpoint* endpoint) override;
  bool Holds(uint32_t user, const Endpoint* endpoint) const override;
  bool IsOnline(uint32_t user) const override;
  std::vector<uint32_t> OnlineUsers() const override { return directory_.Users(); }
  bool Deliver(Delivery delivery) override;
  bool Close(uint32_t user, CloseReason why) override;
  std::unique_ptr<ChatBatch> NewChatBatch() override;
  bool SendChat(uint32_t recipient, const Frame& frame, ChatBatch& batch) override;
  void FlushChat(ChatBatch& batch) override;

  size_t online() const { return directory_.size(); }

 private:
  Directory directory_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_LOCAL_ROUTER_H_
