// The throttle on password guessing. Failed logins are counted three ways,
// each with its own rule, so that guessing is slow and nobody can lock
// another user out:
//
// - one account from one address (the pair): after 5 failures that pair
//   waits a minute, twice as long after each further failure (at most 15
//   minutes), and then has one try at a time;
// - one address, whatever the accounts (spraying many accounts): 100
//   failures within 5 minutes make the address wait 5 minutes;
// - one account, from every address (guesses spread over many hosts): past
//   20 failures, every address that has failed for the account waits after
//   each further failure, 2 s doubling at each one (at most 15 minutes).
//   An address that has not failed for the account is never held up by
//   this, so the right password from the user's own machine still gets in.
//
// An attempt counts from the moment it starts (Begin), not when its
// password check ends, so a burst of logins sent at once is held to the same
// limits: no more than 5 passwords are ever checked at once or in a row for
// one pair, and no more than 100 for one address. A count is forgotten an
// hour after its last failure once its wait is over; an accepted login
// forgets its pair.
//
// Thread-safe: sessions on every I/O thread share one guard, and the
// administration's unlock reaches it from the committer thread. Memory is
// bounded: each of the three tables holds at most max_entries entries; past
// that, the entry touched longest ago goes (one whose check is under way
// never goes).
#ifndef VEXA_SERVER_CORE_LOGIN_GUARD_H_
#define VEXA_SERVER_CORE_LOGIN_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "port/mutex.h"
#include "server/base/clock.h"

namespace vexa::server {

struct LoginGuardOptions {
  int pair_failures = 5;
  std::chrono::seconds pair_delay{60};
  int address_failures = 100;
  std::chrono::seconds address_window{300};  // also how long a full address waits
  int account_failures = 20;
  std::chrono::seconds account_delay{2};
  std::chrono::seconds max_delay{900};  // the longest a growing wait grows
  std::chrono::seconds forget_after{3600};
  size_t max_entries = 100000;  // per table (pairs, addresses, accounts)
};

class LoginGuard {
 public:
  // Why an attempt must wait; kNone: it may go on.
  enum class Throttle { kNone, kPair, kAddress, kAccount };
  enum class Outcome {
    kAccepted,   // the right password: the pair is forgotten
    kRefused,    // a wrong password or an unknown user: a failure everywhere
    kUndecided,  // not checked (storage failed, too busy): nothing counted
  };

  LoginGuard(Clock& clock, const LoginGuardOptions& options) : clock_(clock), options_(options) {}

  // Starts an attempt of `user` from `address`. kNone: it is counted as
  // under way until its Finish, which the caller then owes exactly once.
  // Anything else: nothing is counted, and no Finish follows.
  Throttle Begin(uint32_t user, const std::string& address) EXCLUDES(mu_);
  void Finish(uint32_t user, const std::string& address, Outcome outcome) EXCLUDES(mu_);

  // The administration's unlock: forgets the account's failures (or the
  // address's) and those of every pair it is part of. Attempts under way
  // stay counted until they finish. Returns the entries cleared.
  size_t ClearAccount(uint32_t user) EXCLUDES(mu_);
  size_t ClearAddress(const std::string& address) EXCLUDES(mu_);

  struct Sizes {
    size_t pairs = 0;
    size_t addresses = 0;
    size_t accounts = 0;
  };
  Sizes sizes() EXCLUDES(mu_);

  static const char* Name(Throttle throttle);

 private:
  using Pair = std::pair<uint32_t, std::string>;
  struct PairHash {
    size_t operator()(const Pair& p) const {
      return std::hash<std::string>()(p.second) * 31 + std::hash<uint32_t>()(p.first);
    }
  };

  // The count of one key, with its place in the table's order of use.
  template <typename Key>
  struct Entry {
    int failures = 0;          // since forgotten (the address: within its window)
    int in_flight = 0;         // begun and not finished
    Clock::TimePoint first{};  // the address: where its window starts
    Clock::TimePoint last{};   // the last failure
    Clock::TimePoint until{};  // waits until then
    typename std::list<Key>::iterator place;
  };

  // One of the three tables: entries by key, and the keys from the one
  // touched longest ago to the latest.
  template <typename Key, typename Hash = std::hash<Key>>
  struct Table {
    std::unordered_map<Key, Entry<Key>, Hash> entries;
    std::list<Key> order;
  };

  // The entry of `key`, made if there is none (room made first), moved to
  // the end of the order. A stale one (forgotten) starts again.
  template <typename Key, typename Hash>
  Entry<Key>& TouchLocked(Table<Key, Hash>& table, const Key& key, Clock::TimePoint now)
      REQUIRES(mu_);
  // The entry of `key` if it exists and still counts (stale ones are
  // erased), else null.
  template <typename Key, typename Hash>
  Entry<Key>* FindLocked(Table<Key, Hash>& table, const Key& key, Clock::TimePoint now)
      REQUIRES(mu_);
  template <typename Key, typename Hash>
  void EraseLocked(Table<Key, Hash>& table,
                   typename std::unordered_map<Key, Entry<Key>, Hash>::iterator it) REQUIRES(mu_);
  template <typename Key>
  bool StaleLocked(const Entry<Key>& entry, Clock::TimePoint now) const REQUIRES(mu_);

  // Forgets the failures of `key` in `table` and of every pair `in_pair`
  // picks; returns how many entries it cleared.
  template <typename Key, typename Hash, typename InPair>
  size_t ClearLocked(Table<Key, Hash>& table, const Key& key, InPair in_pair, Clock::TimePoint now)
      REQUIRES(mu_);
  // Whether one more attempt may start on an entry with this limit.
  template <typename Key>
  static bool Open(const Entry<Key>* entry, int limit, Clock::TimePoint now);
  // A failure on a count whose waits grow from `delay`.
  template <typename Key>
  void GrowingFailureLocked(Entry<Key>& entry, int limit, std::chrono::seconds delay,
                            Clock::TimePoint now) REQUIRES(mu_);

  Clock& clock_;
  const LoginGuardOptions options_;
  port::Mutex mu_;
  Table<Pair, PairHash> pairs_ GUARDED_BY(mu_);
  Table<std::string> addresses_ GUARDED_BY(mu_);
  Table<uint32_t> accounts_ GUARDED_BY(mu_);
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_LOGIN_GUARD_H_
