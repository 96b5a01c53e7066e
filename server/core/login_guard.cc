// The three counts of failed logins, their waits, and the tables' bound.
#include "server/core/login_guard.h"

#include <algorithm>

namespace vexa::server {

const char* LoginGuard::Name(Throttle throttle) {
  switch (throttle) {
    case Throttle::kNone:
      return "none";
    case Throttle::kPair:
      return "too many failed logins of this account from this address";
    case Throttle::kAddress:
      return "too many failed logins from this address";
    case Throttle::kAccount:
      return "too many failed logins of this account";
  }
  return "?";
}

template <typename Key>
bool LoginGuard::StaleLocked(const Entry<Key>& entry, Clock::TimePoint now) const {
  return entry.in_flight == 0 && entry.until <= now && now - entry.last >= options_.forget_after;
}

template <typename Key, typename Hash>
void LoginGuard::EraseLocked(Table<Key, Hash>& table,
                             typename std::unordered_map<Key, Entry<Key>, Hash>::iterator it) {
  table.order.erase(it->second.place);
  table.entries.erase(it);
}

template <typename Key, typename Hash>
LoginGuard::Entry<Key>* LoginGuard::FindLocked(Table<Key, Hash>& table, const Key& key,
                                               Clock::TimePoint now) {
  const auto it = table.entries.find(key);
  if (it == table.entries.end()) return nullptr;
  if (StaleLocked(it->second, now)) {
    EraseLocked(table, it);
    return nullptr;
  }
  return &it->second;
}

template <typename Key, typename Hash>
LoginGuard::Entry<Key>& LoginGuard::TouchLocked(Table<Key, Hash>& table, const Key& key,
                                                Clock::TimePoint now) {
  auto it = table.entries.find(key);
  if (it != table.entries.end()) {
    Entry<Key>& entry = it->second;
    if (StaleLocked(entry, now)) {
      const auto place = entry.place;
      entry = Entry<Key>();
      entry.place = place;
    }
    table.order.splice(table.order.end(), table.order, entry.place);
    return entry;
  }
  // Room first: the entry touched longest ago goes, unless a check of it is
  // under way (it then moves to the end; at most one round).
  for (size_t tries = table.entries.size();
       table.entries.size() >= options_.max_entries && tries > 0; --tries) {
    const auto oldest = table.entries.find(table.order.front());
    if (oldest->second.in_flight == 0) {
      EraseLocked(table, oldest);
    } else {
      table.order.splice(table.order.end(), table.order, table.order.begin());
    }
  }
  Entry<Key>& entry = table.entries[key];
  entry.place = table.order.insert(table.order.end(), key);
  return entry;
}

template <typename Key>
bool LoginGuard::Open(const Entry<Key>* entry, int limit, Clock::TimePoint now) {
  if (entry == nullptr) return true;
  if (entry->until > now) return false;
  // Below the limit, attempts under way count as failures; at it, one try
  // at a time once the wait is over.
  return entry->failures + entry->in_flight < limit || entry->in_flight == 0;
}

template <typename Key>
void LoginGuard::GrowingFailureLocked(Entry<Key>& entry, int limit, std::chrono::seconds delay,
                                      Clock::TimePoint now) {
  ++entry.failures;
  entry.last = now;
  if (entry.failures < limit) return;
  const int doublings = std::min(entry.failures - limit, 20);
  const std::chrono::seconds wait = std::min(delay * (int64_t(1) << doublings), options_.max_delay);
  entry.until = now + wait;
}

LoginGuard::Throttle LoginGuard::Begin(uint32_t user, const std::string& address) {
  const Clock::TimePoint now = clock_.Now();
  const Pair key{user, address};
  port::MutexLock lock(&mu_);
  Entry<Pair>* pair = FindLocked(pairs_, key, now);
  if (!Open(pair, options_.pair_failures, now)) return Throttle::kPair;
  Entry<std::string>* from = FindLocked(addresses_, address, now);
  if (from != nullptr && from->until <= now && now - from->first >= options_.address_window) {
    from->failures = 0;  // its window is over
  }
  if (!Open(from, options_.address_failures, now)) return Throttle::kAddress;
  // The account's own count holds up only the addresses that have failed
  // for it (or are trying now): never the user's machine.
  const bool clean = pair == nullptr || (pair->failures == 0 && pair->in_flight == 0);
  if (!clean && !Open(FindLocked(accounts_, user, now), options_.account_failures, now)) {
    return Throttle::kAccount;
  }
  ++TouchLocked(pairs_, key, now).in_flight;
  ++TouchLocked(addresses_, address, now).in_flight;
  ++TouchLocked(accounts_, user, now).in_flight;
  return Throttle::kNone;
}

void LoginGuard::Finish(uint32_t user, const std::string& address, Outcome outcome) {
  const Clock::TimePoint now = clock_.Now();
  const Pair key{user, address};
  port::MutexLock lock(&mu_);
  Entry<Pair>& pair = TouchLocked(pairs_, key, now);
  Entry<std::string>& from = TouchLocked(addresses_, address, now);
  Entry<uint32_t>& account = TouchLocked(accounts_, user, now);
  pair.in_flight = std::max(pair.in_flight - 1, 0);
  from.in_flight = std::max(from.in_flight - 1, 0);
  account.in_flight = std::max(account.in_flight - 1, 0);
  switch (outcome) {
    case Outcome::kRefused:
      GrowingFailureLocked(pair, options_.pair_failures, options_.pair_delay, now);
      GrowingFailureLocked(account, options_.account_failures, options_.account_delay, now);
      if (from.failures == 0 || now - from.first >= options_.address_window) {
        from.first = now;
        from.failures = 0;
      }
      from.last = now;
      if (++from.failures >= options_.address_failures) {
        from.until = now + options_.address_window;
        from.failures = 0;
      }
      break;
    case Outcome::kAccepted:
      // This address is the user's: its past failures for the account no
      // longer count. The account's and the address's counts stay, so that
      // a user's logins do not give a guesser elsewhere a fresh start.
      pair.failures = 0;
      pair.until = {};
      break;
    case Outcome::kUndecided:
      break;
  }
}

template <typename Key, typename Hash, typename InPair>
size_t LoginGuard::ClearLocked(Table<Key, Hash>& table, const Key& key, InPair in_pair,
                               Clock::TimePoint now) {
  size_t cleared = 0;
  const auto clear = [&cleared](auto& entry) {
    entry.failures = 0;
    entry.until = {};
    ++cleared;
  };
  if (auto* entry = FindLocked(table, key, now)) clear(*entry);
  for (auto& [pair, entry] : pairs_.entries) {
    if (in_pair(pair)) clear(entry);
  }
  return cleared;
}

size_t LoginGuard::ClearAccount(uint32_t user) {
  const Clock::TimePoint now = clock_.Now();
  port::MutexLock lock(&mu_);
  return ClearLocked(
      accounts_, user, [user](const Pair& pair) { return pair.first == user; }, now);
}

size_t LoginGuard::ClearAddress(const std::string& address) {
  const Clock::TimePoint now = clock_.Now();
  port::MutexLock lock(&mu_);
  return ClearLocked(
      addresses_, address, [&address](const Pair& pair) { return pair.second == address; }, now);
}

LoginGuard::Sizes LoginGuard::sizes() {
  port::MutexLock lock(&mu_);
  return Sizes{pairs_.entries.size(), addresses_.entries.size(), accounts_.entries.size()};
}

}  // namespace vexa::server
