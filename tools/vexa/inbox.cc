// The inbox: a locked queue, a condition variable, and on POSIX a pipe that a
// poll loop can watch. The pipe is drained before the queue is taken, so a
// byte left behind only causes one extra, empty wake-up.
#include "tools/vexa/inbox.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vexa::cli {

Inbox::Inbox() {
#if !defined(_WIN32)
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
#endif
}

Inbox::~Inbox() {
#if !defined(_WIN32)
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
#endif
}

void Inbox::Push(InboxItem item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
#if !defined(_WIN32)
  if (wake_write_ >= 0) {
    const char byte = 1;
    // A full pipe already wakes the reader.
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
  }
#endif
}

std::deque<InboxItem> Inbox::TakeAll() {
#if !defined(_WIN32)
  if (wake_read_ >= 0) {
    char buffer[256];
    while (::read(wake_read_, buffer, sizeof(buffer)) > 0) {
    }
  }
#endif
  std::deque<InboxItem> taken;
  std::lock_guard<std::mutex> lock(mu_);
  taken.swap(items_);
  return taken;
}

void Inbox::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !items_.empty(); });
}

}  // namespace vexa::cli
