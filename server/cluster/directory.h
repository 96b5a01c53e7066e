// The online users of this node, which the local router keeps: user id to
// the session that is logged in as it. Sharded, with a short lock per shard
// and nothing done under it but the map change, so that sessions on
// different threads never wait on each other for long.
#ifndef VEXA_SERVER_CLUSTER_DIRECTORY_H_
#define VEXA_SERVER_CLUSTER_DIRECTORY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "port/mutex.h"
#include "server/cluster/endpoint.h"

namespace vexa::server {

class Directory {
 public:
  // The session of an online user, or null.
  std::shared_ptr<Endpoint> Find(uint32_t user) const;
  // Makes `session` the user's session; returns the one it replaces, if any.
  std::shared_ptr<Endpoint> Put(uint32_t user, std::shared_ptr<Endpoint> session);
  // Removes the entry only while it is `session`; true if it did.
  bool Remove(uint32_t user, const Endpoint* session);
  size_t size() const;
  // Every user in the map now, in no order.
  std::vector<uint32_t> Users() const;

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable port::Mutex mu;
    std::unordered_map<uint32_t, std::shared_ptr<Endpoint>> users GUARDED_BY(mu);
  };
  Shard& ShardOf(uint32_t user) const { return shards_[user % kShards]; }
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CLUSTER_DIRECTORY_H_
