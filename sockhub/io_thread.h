// The thread that runs one socket's event loop: how other threads hand it work
// without a lock (its doorbell), how long it polls before it sleeps, and what
// becomes of it when the process ends while the socket is still alive.
#ifndef VEXA_SOCKHUB_IO_THREAD_H_
#define VEXA_SOCKHUB_IO_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "sockhub/handler_memory.h"

namespace sockhub {

// Starts its thread at construction; the thread runs the loop until Stop.
//
// Doorbell: Ring, from any thread, makes the loop call the `on_ring` function
// given at construction, soon and on its own thread. Rings that come before
// that call are answered by that one call. Ringing takes no lock and never
// allocates: while the loop is awake it sees the bell on its next turn; only
// a sleeping loop is woken, by one wake-up operation kept ready in advance.
//
// Polling: after the loop has handled everything ready, it may poll for up to
// kSpin before it sleeps, because on a virtual machine waking a sleeping
// thread costs tens of microseconds. It polls only while polling pays: each
// poll that catches an event (the answer to a request just written, the next
// request of a dialogue) earns credit, each that times out loses half of it,
// and without credit only every kProbeEvery-th wake-up polls, to notice when
// it would pay again. A connection that receives now and then, or none at
// all, thus costs no processor time between events.
//
// The transport's user never releases its socket, so an IoThread normally
// lives until the process ends and its destructor never runs. That must not
// hang or crash the exit:
// - Windows terminates every other thread before it runs the static
//   destructors of a DLL, so the thread cannot race them; nothing is done.
//   Wine (8.0 at least) can itself crash, with SIGSEGV in its own signal
//   handling, when it terminates a thread that is still starting (a plain
//   program that starts a thread and returns from main meets it as well).
//   So the constructor returns only once the loop's threads run: a host
//   that exits at once after making its socket leaves none starting.
// - Elsewhere the static destructors run while the thread still lives. At
//   exit each live IoThread is therefore stopped and given a bounded time to
//   leave its loop, so that no event is handled while the process tears down.
//   The wait is bounded because a callback might be blocked on the thread that
//   is exiting.
// Unloading the library while a socket lives is not survivable on either
// system: the thread would go on running code that is gone.
//
// Handlers run on the thread must not throw: an exception out of one ends the
// process, since the loop cannot know which connection it left without its
// events.
class IoThread {
 public:
  static constexpr std::chrono::microseconds kSpin{50};
  static constexpr int kProbeEvery = 128;

  // Makes the loop's reactor (with the descriptors it needs) at once rather
  // than at the first connection, then starts the thread and returns once it
  // has run its first handler. Throws
  // std::system_error if either cannot be made, std::bad_alloc without memory.
  explicit IoThread(std::function<void()> on_ring);
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { Shutdown(); }

  // Stops the loop and joins the thread (detaches it when called on the thread
  // itself). Nothing runs on the thread afterwards.
  void Shutdown();

  asio::io_context& context() { return io_; }
  bool InThisThread() const;

  // Any thread. See the doorbell above.
  void Ring();

  // Stops the loop and waits up to `limit` for the thread to leave it. Returns
  // at once when called on the thread itself.
  void StopAndWait(std::chrono::milliseconds limit);
  // True once the loop has been stopped: nothing more will run on it.
  bool stopped() const { return io_.stopped(); }

 private:
  void Run();
  void Loop();
  // Runs what is ready, and the bell if it rang, without blocking. Returns
  // whether anything ran.
  bool PollOnce();
  // Polls for up to kSpin; returns whether an event came.
  bool Spin();

  // Declared before the loop, whose queue may still hold the wake-up when the
  // loop is destroyed.
  HandlerSlot wake_slot_;
  asio::io_context io_{1};  // one thread runs it
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Made with the loop for its reactor; its one wait is the first handler
  // (see the constructor).
  asio::steady_timer reactor_made_;
  const std::function<void()> on_ring_;

  // The doorbell. rung_ is set by Ring and cleared by the loop before it calls
  // on_ring_; sleeping_ is set while the loop may block. Each side writes its
  // own flag and then reads the other's, so that either the loop sees the bell
  // before it blocks or the ringer sees it asleep and posts the wake-up.
  std::atomic<bool> rung_{false};
  std::atomic<bool> sleeping_{false};
  // The wake-up operation is posted and has not run: at most one at a time, in
  // its own slot.
  std::atomic<bool> wake_posted_{false};

  // Loop thread only: the polling policy's state.
  int spin_credit_ = 0;
  int wakeups_without_spin_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // the loop has run its first handler
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_IO_THREAD_H_
