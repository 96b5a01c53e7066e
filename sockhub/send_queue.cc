// The outgoing double buffer of a socket.
#include "sockhub/send_queue.h"

#include <new>
#include <thread>

namespace sockhub {

namespace {
// A buffer grown this large by a burst is given back when it empties.
constexpr size_t kKeepCapacity = size_t(4) << 20;
}  // namespace

void SendQueue::SpinLock::Lock() {
  const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
  for (int tries = 0; serving_.load(std::memory_order_acquire) != ticket; ++tries) {
    if (tries > 100) std::this_thread::yield();
  }
}

SendQueue::Result SendQueue::Append(const PacketHeader& header, const void* payload,
                                    uint32_t length) {
  const size_t frame = kFrameHeaderSize + size_t(length);
  Hold hold(&mu_);
  if (!open_) return kClosed;
  if (filling_.size() + taken_ + frame > max_bytes_) {
    // The peer does not keep up. Closing beats holding ever more memory, and
    // dropping only this frame would leave a gap in the stream.
    open_ = false;
    broken_ = true;
    return kFull;
  }
  try {
    filling_.Append(header, payload, length);
  } catch (const std::bad_alloc&) {
    // Nothing of the frame was queued, but the sender would see a gap.
    open_ = false;
    broken_ = true;
    return kNoMemory;
  }
  if (!ring_next_) return kQueued;
  ring_next_ = false;
  return kQueuedRing;
}

void SendQueue::Shut() {
  Hold hold(&mu_);
  open_ = false;
}

void SendQueue::Open() {
  Hold hold(&mu_);
  filling_.Clear();
  taken_ = 0;
  open_ = true;
  broken_ = false;
  ring_next_ = true;
}

bool SendQueue::TakeAll(size_t written, SendBuffer* out) {
  Hold hold(&mu_);
  taken_ = written < taken_ ? taken_ - written : 0;
  if (filling_.empty()) {
    // Idle: a buffer grown large by a burst is given back.
    filling_.Trim(kKeepCapacity);
    ring_next_ = true;
    return false;
  }
  out->swap(filling_);
  taken_ += out->size();
  return true;
}

void SendQueue::Written(size_t bytes) {
  Hold hold(&mu_);
  taken_ = bytes < taken_ ? taken_ - bytes : 0;
}

bool SendQueue::broken() {
  Hold hold(&mu_);
  return broken_;
}

void SendQueue::Clear() {
  Hold hold(&mu_);
  open_ = false;
  filling_.Trim(kKeepCapacity);
  taken_ = 0;
}

}  // namespace sockhub
