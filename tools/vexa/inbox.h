// The main thread's inbox: library events from the transport's thread and
// lines from the input reader, in arrival order. Everything is printed and
// acted on by the main thread alone.
#ifndef VEXA_TOOLS_VEXA_INBOX_H_
#define VEXA_TOOLS_VEXA_INBOX_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <variant>

#include "tools/vexa/events.h"

namespace vexa::cli {

struct InputLine {
  std::string text;  // UTF-8, without the line end
};
struct InputEnd {};

using InboxItem = std::variant<Event, InputLine, InputEnd>;

class Inbox {
 public:
  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Any thread. Never blocks for long: the main thread only takes.
  void Push(InboxItem item);

  // Main thread: everything waiting, oldest first.
  std::deque<InboxItem> TakeAll();

  // Main thread: waits until something is waiting or the deadline passes.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);

  // POSIX: a descriptor that polls readable while something is waiting, for
  // a loop that also watches the terminal; -1 on Windows.
  int wake_fd() const { return wake_read_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InboxItem> items_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_INBOX_H_
