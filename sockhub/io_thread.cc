// The socket's event-loop thread and its registration for the end of the process.
#include "sockhub/io_thread.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// How long the loop keeps polling after its last event before it blocks.
constexpr std::chrono::microseconds kSpin{50};

}  // namespace

IoThread::IoThread() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { Run(); });
  Register(this);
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

void IoThread::Run() {
  current_io_thread = this;
  // run() returns after stop(); an exception out of a handler would otherwise
  // end the thread and with it every later callback, so the loop is resumed.
  for (;;) {
    try {
      Loop();
      break;
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void IoThread::Loop() {
  while (!io_.stopped()) {
    // After an event the next one tends to follow soon (the answer to a
    // request, the rest of a burst): polling a short while saves the wake-up
    // from a blocking wait, which on a virtual machine costs tens of
    // microseconds.
    auto until = std::chrono::steady_clock::now() + kSpin;
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
      if (io_.poll() != 0) until = std::chrono::steady_clock::now() + kSpin;
    }
    io_.run_one();
  }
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
