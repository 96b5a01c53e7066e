// The socket call log: the C library's socket calls, taken over in the test
// program and passed on to the next definition (the sanitizer's, or the C
// library's own) after the call is noted.
#include "tests/sockhub/socket_call_log.h"

#include <mutex>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace sockhub::testing {

namespace {

struct Log {
  std::mutex mu;
  std::vector<uint16_t> ports;
  std::vector<SocketCall> calls;
};

Log& TheLog() {
  static Log* log = new Log;  // outlives every thread that might call
  return *log;
}

}  // namespace

#if !defined(_WIN32)

namespace {

void Note(int fd, const char* call) {
  const int saved = errno;
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      address.ss_family == AF_INET) {
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mu);
    for (uint16_t watched : log.ports) {
      if (watched == port) {
        log.calls.push_back({std::this_thread::get_id(), call});
        break;
      }
    }
  }
  errno = saved;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

bool SocketCallsVisible() {
  return true;
}

}  // namespace sockhub::testing

extern "C" {

ssize_t send(int fd, const void* data, size_t size, int flags) {
  static const auto next =
      sockhub::testing::Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  sockhub::testing::Note(fd, "send");
  return next(fd, data, size, flags);
}

ssize_t recv(int fd, void* data, size_t size, int flags) {
  static const auto next = sockhub::testing::Next<ssize_t (*)(int, void*, size_t, int)>("recv");
  sockhub::testing::Note(fd, "recv");
  return next(fd, data, size, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  static const auto next =
      sockhub::testing::Next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  sockhub::testing::Note(fd, "sendmsg");
  return next(fd, message, flags);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  static const auto next = sockhub::testing::Next<ssize_t (*)(int, struct msghdr*, int)>("recvmsg");
  sockhub::testing::Note(fd, "recvmsg");
  return next(fd, message, flags);
}

int connect(int fd, const struct sockaddr* address, socklen_t size) {
  static const auto next =
      sockhub::testing::Next<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
  if (address != nullptr && address->sa_family == AF_INET) {
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    sockhub::testing::Log& log = sockhub::testing::TheLog();
    std::lock_guard<std::mutex> lock(log.mu);
    for (uint16_t watched : log.ports) {
      if (watched == port) log.calls.push_back({std::this_thread::get_id(), "connect"});
    }
  }
  return next(fd, address, size);
}

}  // extern "C"

namespace sockhub::testing {

#else  // _WIN32

bool SocketCallsVisible() {
  return false;
}

#endif

void WatchPort(uint16_t port) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.ports.push_back(port);
}

std::vector<SocketCall> TakeSocketCalls() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.ports.clear();
  std::vector<SocketCall> calls;
  calls.swap(log.calls);
  return calls;
}

}  // namespace sockhub::testing
