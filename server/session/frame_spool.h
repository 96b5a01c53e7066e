// Whole frames kept in the order they were queued on a link, each with the
// link offset at which it ends, until the client's TCP has acknowledged
// them: back to back in one buffer that is reused, so that keeping a frame
// allocates nothing once the buffer has grown to what is in flight. A
// session keeps in one the chat messages other sessions wrote straight to
// its link; those not acknowledged when it ends are stored for the next
// login.
//
// Threads: none of its own; the owner's lock guards it.
#ifndef VEXA_SERVER_SESSION_FRAME_SPOOL_H_
#define VEXA_SERVER_SESSION_FRAME_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/cluster/delivery.h"
#include "server/core/frames.h"

namespace vexa::server {

class FrameSpool {
 public:
  // Keeps a copy of whole frames that lie back to back, the last of which
  // ends at `end` on the link (each one before it where the next begins);
  // an `end` of UINT64_MAX (never written) stands for every one of them.
  void Append(uint64_t end, const uint8_t* frames, size_t size) {
    bytes_.insert(bytes_.end(), frames, frames + size);
    for (size_t at = 0; at < size;) {
      const size_t one = WholeFrameSize(frames + at);
      at += one;
      entries_.push_back(Entry{end == UINT64_MAX ? end : end - (size - at), one});
    }
    live_bytes_ += size;
  }

  // Drops the frames that end at or before `acknowledged`, oldest first.
  void Release(uint64_t acknowledged) {
    while (first_ < entries_.size() && entries_[first_].end <= acknowledged) {
      head_ += entries_[first_].size;
      live_bytes_ -= entries_[first_].size;
      ++first_;
    }
    if (first_ == entries_.size()) {
      Clear();
    } else if (first_ >= kCompactAfter && first_ * 2 >= entries_.size()) {
      // Half of it is gone: what is left moves to the front, in one copy
      // for the many releases that made the room.
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first_));
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      first_ = 0;
      head_ = 0;
    }
  }

  size_t bytes() const { return live_bytes_; }
  bool empty() const { return first_ == entries_.size(); }

  // Calls each(end, frame) for every frame kept, oldest first, and empties
  // the spool.
  template <typename Each>
  void TakeAll(Each each) {
    size_t at = head_;
    for (size_t i = first_; i < entries_.size(); ++i) {
      const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(at);
      each(entries_[i].end, Frame(begin, begin + static_cast<std::ptrdiff_t>(entries_[i].size)));
      at += entries_[i].size;
    }
    Clear();
  }

 private:
  struct Entry {
    uint64_t end;
    size_t size;
  };
  static constexpr size_t kCompactAfter = 64;  // entries released
  // What an empty spool keeps of its buffers for the next frames; beyond
  // it an idle session gives the memory back.
  static constexpr size_t kKeptBytes = 16 * 1024;

  void Clear() {
    entries_.clear();
    bytes_.clear();
    if (bytes_.capacity() > kKeptBytes) {
      std::vector<uint8_t>().swap(bytes_);
      std::vector<Entry>().swap(entries_);
    }
    first_ = 0;
    head_ = 0;
    live_bytes_ = 0;
  }

  std::vector<uint8_t> bytes_;  // the frames from head_ on are kept
  std::vector<Entry> entries_;  // from first_ on
  size_t first_ = 0;
  size_t head_ = 0;
  size_t live_bytes_ = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_SESSION_FRAME_SPOOL_H_
