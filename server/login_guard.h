// Failed logins, counted per account and per address: after too many within
// a window, every login for that account or from that address is refused
// (status 3) for a while, whatever its password, and costs no hashing.
//
// Thread-safe: sessions on every I/O thread share one guard. Memory is
// bounded: old entries are dropped, and past the bound the oldest go first.
#ifndef VEXA_SERVER_LOGIN_GUARD_H_
#define VEXA_SERVER_LOGIN_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "port/mutex.h"
#include "server/clock.h"

namespace vexa::server {

struct LoginGuardOptions {
  int max_failures = 5;  // failures within `window` that lock
  std::chrono::seconds window{60};
  std::chrono::seconds lockout{300};  // how long a lock lasts
  size_t max_entries = 100000;        // per kind (accounts, addresses)
};

class LoginGuard {
 public:
  LoginGuard(Clock& clock, const LoginGuardOptions& options) : clock_(clock), options_(options) {}

  // False while the account or the address is locked.
  bool Allowed(uint32_t user, const std::string& address) EXCLUDES(mu_);
  void RecordFailure(uint32_t user, const std::string& address) EXCLUDES(mu_);
  // An accepted login clears the account's count (not the address's: one
  // good password does not excuse guessing at other accounts).
  void RecordSuccess(uint32_t user) EXCLUDES(mu_);

 private:
  struct Entry {
    Clock::TimePoint window_start{};
    int failures = 0;
    Clock::TimePoint locked_until{};
  };
  template <typename Key>
  using Table = std::unordered_map<Key, Entry>;

  template <typename Key>
  bool LockedLocked(Table<Key>& table, const Key& key, Clock::TimePoint now) REQUIRES(mu_);
  template <typename Key>
  void FailLocked(Table<Key>& table, const Key& key, Clock::TimePoint now) REQUIRES(mu_);
  template <typename Key>
  void BoundLocked(Table<Key>& table, Clock::TimePoint now) REQUIRES(mu_);

  Clock& clock_;
  const LoginGuardOptions options_;
  port::Mutex mu_;
  Table<uint32_t> accounts_ GUARDED_BY(mu_);
  Table<std::string> addresses_ GUARDED_BY(mu_);
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_LOGIN_GUARD_H_
