// Places for connections not logged in, per address and in all, and the
// newcomer that takes the place of the heaviest address's oldest.
#include "server/net/admission.h"

namespace vexa::server {

void Admission::SetCountLocked(const std::string& address, size_t before, size_t after) {
  if (before != 0) by_count_.erase({before, address});
  if (after != 0) by_count_.insert({after, address});
}

bool Admission::Admit(const std::string& address, Evict evict, uint64_t* place) {
  Evict evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Places& mine = by_address_[address];
    const size_t count = mine.size();
    if (count >= per_address_ ||
        (held_ >= total_ && (by_count_.empty() || count + 1 >= by_count_.rbegin()->first))) {
      if (mine.empty()) by_address_.erase(address);
      return false;
    }
    if (held_ >= total_) {
      // Full: the oldest place of the address that holds the most goes.
      const auto [heaviest_count, heaviest] = *by_count_.rbegin();
      Places& theirs = by_address_[heaviest];
      evicted = std::move(theirs.begin()->second);
      theirs.erase(theirs.begin());
      SetCountLocked(heaviest, heaviest_count, heaviest_count - 1);
      if (theirs.empty()) by_address_.erase(heaviest);
      --held_;
    }
    Places& again = by_address_[address];  // the erase above may have moved it
    *place = ++next_place_;
    again.emplace(*place, std::move(evict));
    SetCountLocked(address, count, count + 1);
    ++held_;
  }
  if (evicted) evicted();
  return true;
}

void Admission::Release(const std::string& address, uint64_t place) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = by_address_.find(address);
  if (it == by_address_.end() || it->second.erase(place) == 0) return;
  const size_t count = it->second.size();
  SetCountLocked(address, count + 1, count);
  if (count == 0) by_address_.erase(it);
  --held_;
}

size_t Admission::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

}  // namespace vexa::server
