// A bounded memory of the passwords the server has verified lately, so that a
// user who logs in again (a dropped link, a restarted host, a move to another
// node) is not made to wait for the password hash a second time.
//
// What it keeps, per user: a tag, HMAC-SHA256 under a key drawn at random
// when the cache is made (never stored, never sent) over the user id, the
// stored password record the password was checked against (iterations, salt,
// hash) and the password; and when the entry was made. Never the password,
// never anything derived from it without the key.
//
// Why it is safe:
// - An entry is made only after the full hash accepted that password against
//   that record, and a login hits only when the tag of what it presents is
//   the entry's: the same user, the same record and the same password. A
//   wrong password never hits (it goes to the full hash, and the throttle
//   counts it as before), so a guesser gains nothing but the time of a right
//   guess, which the answer tells anyway.
// - The record is part of the tag, so a changed password (a new salt and
//   hash), a deleted user (no record) or a record replaced by any other means
//   makes the entry dead at once, before anything tells the server: the
//   login reads the record from storage every time. Forget drops a user's
//   entry when the administration says its credentials changed.
// - Entries expire (max_age) and the table is bounded (capacity, the one
//   used longest ago goes first). Someone who can read the server's memory
//   gets the key with the tags and can test guesses at the speed of an HMAC
//   for the users in the table; the same reader sees passwords of logins in
//   flight, so the cache adds little to what such a reader has. Capacity 0
//   turns the cache off.
//
// Thread-safe: sessions on every I/O thread and the hashing threads share
// one cache; each call takes its lock once, for a few microseconds.
#ifndef VEXA_SERVER_CORE_CREDENTIAL_CACHE_H_
#define VEXA_SERVER_CORE_CREDENTIAL_CACHE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

#include "port/mutex.h"
#include "server/base/clock.h"
#include "server/storage/storage.h"

namespace vexa::server {

struct CredentialCacheOptions {
  size_t capacity = 100000;             // users; 0: off
  std::chrono::seconds max_age{86400};  // of an entry, from the check that made it
};

class CredentialCache {
 public:
  CredentialCache(Clock& clock, const CredentialCacheOptions& options);
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  bool enabled() const { return capacity_ != 0; }

  // True when the full hash accepted `password` for `user` against this same
  // `record` within max_age (counted as a hit; anything else as a miss).
  bool Matches(uint32_t user, std::string_view password, const PasswordRecord& record)
      EXCLUDES(mu_);
  // After the full hash accepted `password` for `user` against `record`.
  void Remember(uint32_t user, std::string_view password, const PasswordRecord& record)
      EXCLUDES(mu_);
  // The user's credentials changed (password, disabled, deleted): its entry
  // goes. Any thread.
  void Forget(uint32_t user) EXCLUDES(mu_);

  struct Stats {
    size_t entries = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
  };
  Stats stats() EXCLUDES(mu_);

 private:
  using Tag = std::array<uint8_t, 32>;
  struct Entry {
    Tag tag{};
    Clock::TimePoint made{};
    std::list<uint32_t>::iterator place;  // in order_
  };

  // False when the HMAC fails (no tag is then made or compared).
  bool TagOf(uint32_t user, std::string_view password, const PasswordRecord& record,
             Tag* tag) const;

  Clock& clock_;
  size_t capacity_;  // set once, in the constructor
  const std::chrono::seconds max_age_;
  std::array<uint8_t, 32> key_{};  // wiped at destruction
  port::Mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(mu_);
  std::list<uint32_t> order_ GUARDED_BY(mu_);  // used longest ago first
  uint64_t hits_ GUARDED_BY(mu_) = 0;
  uint64_t misses_ GUARDED_BY(mu_) = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_CREDENTIAL_CACHE_H_
