// The connections that have not logged in yet, counted so that nobody can
// fill the server with them: at most `per_address` from one address and
// `total` in all. A connection over the per-address cap is refused. When
// the total is reached, a newcomer from an address that holds fewer such
// connections than the address holding the most takes the place of that
// address's oldest one, which is closed: a flood from one or a few
// addresses, however large, never keeps a login from elsewhere out.
//
// Thread-safe: the acceptor admits, each connection's thread releases.
#ifndef VEXA_SERVER_NET_ADMISSION_H_
#define VEXA_SERVER_NET_ADMISSION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vexa::server {

class Admission {
 public:
  // `evict` closes a connection whose place a newcomer took; it is called
  // outside the lock, from the thread of that newcomer's Admit, and must
  // only hand the close to the connection's own thread.
  using Evict = std::function<void()>;

  Admission(size_t per_address, size_t total) : per_address_(per_address), total_(total) {}

  // A connection from `address`: true with its place in *place, which
  // Release gives back (once it logs in or ends); false when it is refused.
  bool Admit(const std::string& address, Evict evict, uint64_t* place);
  // Gives a place back; one that was taken by a newcomer meanwhile is gone
  // already, and nothing happens.
  void Release(const std::string& address, uint64_t place);

  size_t size() const;
  size_t per_address() const { return per_address_; }
  size_t total() const { return total_; }

 private:
  // The places of one address, oldest first.
  using Places = std::map<uint64_t, Evict>;
  void SetCountLocked(const std::string& address, size_t before, size_t after);

  const size_t per_address_;
  const size_t total_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Places> by_address_;  // guarded by mu_
  std::set<std::pair<size_t, std::string>> by_count_;   // guarded by mu_
  size_t held_ = 0;                                     // guarded by mu_
  uint64_t next_place_ = 0;                             // guarded by mu_
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_ADMISSION_H_
