// Failed-login counting with a fixed window per key and a lock after it fills.
#include "server/login_guard.h"

namespace vexa::server {

template <typename Key>
bool LoginGuard::LockedLocked(Table<Key>& table, const Key& key, Clock::TimePoint now) {
  const auto it = table.find(key);
  return it != table.end() && it->second.locked_until > now;
}

template <typename Key>
void LoginGuard::FailLocked(Table<Key>& table, const Key& key, Clock::TimePoint now) {
  BoundLocked(table, now);
  Entry& entry = table[key];
  if (entry.failures == 0 || now - entry.window_start >= options_.window) {
    entry.window_start = now;
    entry.failures = 0;
  }
  if (++entry.failures >= options_.max_failures) {
    entry.locked_until = now + options_.lockout;
    entry.failures = 0;
  }
}

template <typename Key>
void LoginGuard::BoundLocked(Table<Key>& table, Clock::TimePoint now) {
  if (table.size() < options_.max_entries) return;
  // First whatever no longer counts, then, if still full, the oldest windows.
  for (auto it = table.begin(); it != table.end();) {
    const bool stale =
        it->second.locked_until <= now &&
        (it->second.failures == 0 || now - it->second.window_start >= options_.window);
    it = stale ? table.erase(it) : std::next(it);
  }
  while (table.size() >= options_.max_entries) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.window_start < oldest->second.window_start) oldest = it;
    }
    table.erase(oldest);
  }
}

bool LoginGuard::Allowed(uint32_t user, const std::string& address) {
  const Clock::TimePoint now = clock_.Now();
  port::MutexLock lock(&mu_);
  return !LockedLocked(accounts_, user, now) && !LockedLocked(addresses_, address, now);
}

void LoginGuard::RecordFailure(uint32_t user, const std::string& address) {
  const Clock::TimePoint now = clock_.Now();
  port::MutexLock lock(&mu_);
  FailLocked(accounts_, user, now);
  FailLocked(addresses_, address, now);
}

void LoginGuard::RecordSuccess(uint32_t user) {
  port::MutexLock lock(&mu_);
  accounts_.erase(user);
}

}  // namespace vexa::server
