// The sharded map of online users.
#include "server/cluster/directory.h"

#include <utility>

namespace vexa::server {

std::shared_ptr<Endpoint> Directory::Find(uint32_t user) const {
  Shard& shard = ShardOf(user);
  port::MutexLock lock(&shard.mu);
  const auto it = shard.users.find(user);
  return it == shard.users.end() ? nullptr : it->second;
}

std::shared_ptr<Endpoint> Directory::Put(uint32_t user, std::shared_ptr<Endpoint> session) {
  Shard& shard = ShardOf(user);
  std::shared_ptr<Endpoint> previous;
  {
    port::MutexLock lock(&shard.mu);
    std::shared_ptr<Endpoint>& slot = shard.users[user];
    previous = std::move(slot);
    slot = std::move(session);
  }
  return previous;
}

bool Directory::Remove(uint32_t user, const Endpoint* session) {
  Shard& shard = ShardOf(user);
  std::shared_ptr<Endpoint> removed;  // released outside the lock
  port::MutexLock lock(&shard.mu);
  const auto it = shard.users.find(user);
  if (it == shard.users.end() || it->second.get() != session) return false;
  removed = std::move(it->second);
  shard.users.erase(it);
  return true;
}

std::vector<uint32_t> Directory::Users() const {
  std::vector<uint32_t> users;
  for (const Shard& shard : shards_) {
    port::MutexLock lock(&shard.mu);
    for (const auto& entry : shard.users) users.push_back(entry.first);
  }
  return users;
}

size_t Directory::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    port::MutexLock lock(&shard.mu);
    n += shard.users.size();
  }
  return n;
}

}  // namespace vexa::server
