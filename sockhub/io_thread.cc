// The socket's event-loop thread: its doorbell, its polling policy and its
// registration for the end of the process.
#include "sockhub/io_thread.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

namespace sockhub {

namespace {

// The IoThread whose loop the calling thread runs, if any.
thread_local const IoThread* current_io_thread = nullptr;

#if !defined(_WIN32)
// Every IoThread alive, so that the exit handler can reach them. Allocated once
// and never freed: it must outlive every static destructor.
struct LiveThreads {
  std::mutex mu;
  std::vector<IoThread*> threads;
};

LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

// Long enough for a callback in progress to finish, short enough that a
// callback blocked on the exiting thread only delays the exit.
constexpr std::chrono::milliseconds kExitWait{1000};

void StopAllAtExit() {
  std::vector<IoThread*> threads;
  {
    std::lock_guard<std::mutex> lock(Live().mu);
    threads = Live().threads;
  }
  for (IoThread* thread : threads) thread->StopAndWait(kExitWait);
}

void Register(IoThread* thread) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(StopAllAtExit); });
  std::lock_guard<std::mutex> lock(Live().mu);
  Live().threads.push_back(thread);
}

void Unregister(IoThread* thread) {
  std::lock_guard<std::mutex> lock(Live().mu);
  auto& threads = Live().threads;
  threads.erase(std::remove(threads.begin(), threads.end(), thread), threads.end());
}
#else
void Register(IoThread*) {}
void Unregister(IoThread*) {}
#endif

// Polling credit: a poll that catches an event earns kCatchCredit, up to
// kMaxCredit; one that times out halves it. From full credit four timeouts
// in a row stop the polling.
constexpr int kMaxCredit = 8;
constexpr int kCatchCredit = 2;

}  // namespace

IoThread::IoThread(std::function<void()> on_ring)
    : work_(asio::make_work_guard(io_)), reactor_made_(io_), on_ring_(std::move(on_ring)) {
  spin_credit_ = kMaxCredit;
  // The constructor returns once the loop has run a first handler, the
  // expiry of this timer. On Windows the timer's expiry comes through the
  // loop's timer thread, so both threads then run. A process that ends while
  // a thread is still being started is where Wine (8.0 at least) crashes in
  // its own exit, and a host may well end right after making its socket.
  reactor_made_.expires_at(asio::steady_timer::time_point::min());
  reactor_made_.async_wait([this](const asio::error_code&) {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    cv_.notify_all();
  });
  thread_ = std::thread([this] { Run(); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  try {
    Register(this);
  } catch (...) {
    Shutdown();
    throw;
  }
}

void IoThread::Shutdown() {
  if (!thread_.joinable()) return;
  Unregister(this);
  work_.reset();
  io_.stop();
  if (InThisThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool IoThread::InThisThread() const {
  return current_io_thread == this;
}

void IoThread::Ring() {
  if (rung_.exchange(true)) return;  // the loop has yet to answer the last ring
  if (!sleeping_.load()) return;     // awake: it sees the bell before it blocks
  if (wake_posted_.exchange(true)) return;
  // The slot is free: its last wake-up gave it back before it cleared
  // wake_posted_. Posting allocates nothing else and cannot fail.
  asio::post(io_, asio::bind_allocator(SlotAllocator<void>(wake_slot_),
                                       [this] { wake_posted_.store(false); }));
}

void IoThread::Run() {
  current_io_thread = this;
  Loop();
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void IoThread::Loop() {
  while (!io_.stopped()) {
    if (spin_credit_ > 0 || ++wakeups_without_spin_ >= kProbeEvery) {
      wakeups_without_spin_ = 0;
      // Everything ready first: what the spin catches must be new.
      while (PollOnce() && !io_.stopped()) {
      }
      if (io_.stopped()) break;
      if (Spin()) {
        spin_credit_ = std::min(spin_credit_ + kCatchCredit, kMaxCredit);
        continue;
      }
      spin_credit_ /= 2;
    }
    // Runs one handler, waiting for it only if none is ready.
    sleeping_.store(true);
    if (!rung_.load()) io_.run_one();
    sleeping_.store(false);
    if (rung_.load(std::memory_order_relaxed) && rung_.exchange(false)) on_ring_();
  }
}

bool IoThread::PollOnce() {
  bool ran = io_.poll() != 0;
  if (rung_.load(std::memory_order_relaxed) && rung_.exchange(false)) {
    on_ring_();
    ran = true;
  }
  return ran;
}

bool IoThread::Spin() {
  // The clock is read only here, while polling, never per message.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    if (PollOnce()) return true;
  } while (!io_.stopped() && std::chrono::steady_clock::now() < until);
  return false;
}

void IoThread::StopAndWait(std::chrono::milliseconds limit) {
  io_.stop();
  if (InThisThread()) return;
  bool finished;
  {
    std::unique_lock<std::mutex> lock(mu_);
    finished = cv_.wait_for(lock, limit, [this] { return finished_; });
  }
  // A thread that has left its loop is about to end: collect it. One still in
  // a callback is left to the end of the process.
  if (finished && thread_.joinable()) thread_.join();
}

}  // namespace sockhub
