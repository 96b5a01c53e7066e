// Refused contact requests, remembered for a while: a requester whom a user
// refused may not ask that user again until the cool-down has passed (the
// server then answers the request itself with the same refusal). In memory
// only, and bounded: past `max_entries` the expired ones go, then the
// oldest.
//
// Thread-safe: the committer records, the sessions ask.
#ifndef VEXA_SERVER_CORE_REQUEST_COOLDOWN_H_
#define VEXA_SERVER_CORE_REQUEST_COOLDOWN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "port/mutex.h"
#include "server/base/clock.h"

namespace vexa::server {

class RequestCooldown {
 public:
  RequestCooldown(Clock& clock, std::chrono::seconds period, size_t max_entries)
      : clock_(clock), period_(period), max_entries_(max_entries) {}

  // `target` refused `requester` now.
  void Refused(uint32_t requester, uint32_t target) EXCLUDES(mu_) {
    const Clock::TimePoint until = clock_.Now() + period_;
    const uint64_t key = Key(requester, target);
    port::MutexLock lock(&mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      order_.erase(it->second.place);
      entries_.erase(it);
    }
    while (entries_.size() >= max_entries_ && !order_.empty()) {
      entries_.erase(order_.front());  // the oldest refusal ends first
      order_.pop_front();
    }
    entries_.emplace(key, Entry{until, order_.insert(order_.end(), key)});
  }

  // Whether `requester` must still wait before asking `target` again.
  bool Waiting(uint32_t requester, uint32_t target) EXCLUDES(mu_) {
    const Clock::TimePoint now = clock_.Now();
    port::MutexLock lock(&mu_);
    const auto it = entries_.find(Key(requester, target));
    if (it == entries_.end()) return false;
    if (it->second.until > now) return true;
    order_.erase(it->second.place);
    entries_.erase(it);
    return false;
  }

  size_t size() EXCLUDES(mu_) {
    port::MutexLock lock(&mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Clock::TimePoint until;
    std::list<uint64_t>::iterator place;
  };
  static uint64_t Key(uint32_t requester, uint32_t target) {
    return (uint64_t(requester) << 32) | target;
  }

  Clock& clock_;
  const std::chrono::seconds period_;
  const size_t max_entries_;
  port::Mutex mu_;
  // Refusals in the order they were made (all last the same period, so
  // this is also the order in which they end).
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::list<uint64_t> order_ GUARDED_BY(mu_);
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_REQUEST_COOLDOWN_H_
