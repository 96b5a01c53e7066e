// The outgoing queue of one socket: frames accepted by Send on any thread,
// waiting for the I/O thread, which takes all of them at once for one write.
#ifndef VEXA_SOCKHUB_SEND_QUEUE_H_
#define VEXA_SOCKHUB_SEND_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "port/thread_annotations.h"
#include "sockhub/send_buffer.h"
#include "vexa/packet.h"

namespace sockhub {

// A double buffer: senders append whole frames to the filling buffer under a
// lock held only for the copy; the I/O thread swaps the filling buffer with
// its own empty one under the same lock and writes what it took with no lock
// held. So senders wait for each other only for a copy, never for the
// network or a system call, and everything that waits is gathered into one
// write. A sender's frames keep its call order, and frames are never split or
// interleaved. A login frame's bytes are wiped wherever the buffers leave
// them (see SendBuffer); the I/O thread clears what it took once written.
//
// The lock is a fair spin lock (a ticket lock): it is held for a copy at most
// (no system call, no allocation but the buffer's growth), so a thread that
// finds it taken waits less than a sleep and a wake-up would cost. One atomic
// increment takes it and a plain store gives it back. Fair, because a sender
// copying large frames back to back would otherwise take it again before the
// I/O thread could ever swap the buffers. A waiter yields its processor after
// a short while, in case the holder was descheduled.
//
// The queue accepts frames only while it is open: from Open (the I/O thread,
// when a connection is established) to Shut (any thread: Close, Connect) or
// Break (a send that cannot be queued). Its bound counts the bytes waiting in
// it and those taken by the I/O thread and not yet written.
class SendQueue {
 public:
  enum Result {
    kQueued,      // queued; the I/O thread has been told or will look again
    kQueuedRing,  // queued, and the I/O thread must be rung to take it
    kClosed,      // not open: dropped
    kFull,        // past the bound: dropped, and the queue is now broken
    kNoMemory,    // no memory for it: dropped, and the queue is now broken
  };

  explicit SendQueue(size_t max_bytes) : max_bytes_(max_bytes) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Any thread. `payload` may be null when `length` is 0.
  Result Append(const PacketHeader& header, const void* payload, uint32_t length);

  // Any thread: accepts nothing more; what waits stays for TakeAll, so that
  // the connection of the moment can still write it before it closes.
  void Shut();

  // The I/O thread, when a connection is established: empty and open.
  void Open();

  // The I/O thread: `written` bytes of what it took before have gone out;
  // moves everything waiting into `out` (which must be empty) and counts it
  // as taken; `out` then owns the wiping of a login among it. Returns false
  // if nothing waits; the queue then asks the next Append to ring.
  bool TakeAll(size_t written, SendBuffer* out);

  // The I/O thread: `bytes` of what it took have gone out.
  void Written(size_t bytes);

  // The I/O thread: true once a send broke the queue since the last Open; the
  // connection must then be closed, as the stream cannot go on.
  bool broken();

  // The I/O thread: drops (and wipes) everything waiting and taken; the
  // queue stays shut.
  void Clear();

 private:
  class CAPABILITY("mutex") SpinLock {
   public:
    void Lock() ACQUIRE();
    void Unlock() RELEASE() {
      serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

   private:
    std::atomic<uint32_t> next_{0};     // the ticket the next taker draws
    std::atomic<uint32_t> serving_{0};  // the ticket that holds the lock
  };

  // Holds the lock from construction to destruction.
  class SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(SpinLock* lock) ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
    ~Hold() RELEASE() { lock_->Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    SpinLock* const lock_;
  };

  SpinLock mu_;
  const size_t max_bytes_;
  SendBuffer filling_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;  // bytes taken by TakeAll and not yet written
  bool open_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;
  // The I/O thread will not look again without a ring.
  bool ring_next_ GUARDED_BY(mu_) = true;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_SEND_QUEUE_H_
