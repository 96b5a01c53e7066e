// The thread that runs one socket's event loop, and what becomes of it when the
// process ends while the socket is still alive.
#ifndef VEXA_SOCKHUB_IO_THREAD_H_
#define VEXA_SOCKHUB_IO_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace sockhub {

// Starts its thread at construction; the thread runs the loop until Stop.
//
// The transport's user never releases its socket, so an IoThread normally
// lives until the process ends and its destructor never runs. That must not
// hang or crash the exit:
// - Windows terminates every other thread before it runs the static
//   destructors of a DLL, so the thread cannot race them; nothing is done.
// - Elsewhere the static destructors run while the thread still lives. At
//   exit each live IoThread is therefore stopped and given a bounded time to
//   leave its loop, so that no event is handled while the process tears down.
//   The wait is bounded because a callback might be blocked on the thread that
//   is exiting.
// Unloading the library while a socket lives is not survivable on either
// system: the thread would go on running code that is gone.
class IoThread {
 public:
  IoThread();  // throws std::system_error if no thread can be started
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { Shutdown(); }

  // Stops the loop and joins the thread (detaches it when called on the thread
  // itself). Nothing runs on the thread afterwards.
  void Shutdown();

  asio::io_context& context() { return io_; }
  bool InThisThread() const;

  // Stops the loop and waits up to `limit` for the thread to leave it. Returns
  // at once when called on the thread itself.
  void StopAndWait(std::chrono::milliseconds limit);

 private:
  void Run();
  void Loop();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_IO_THREAD_H_
