// The control socket on POSIX calls: bind under a temporary name, made 0600
// before it listens, then renamed into place (over a stale socket), so that
// no moment exists when the path takes connections with looser rights.
#include "server/net/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace vexa::server {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Whether a server answers on the socket at `path`.
bool Answers(const std::string& path) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

// Milliseconds left until `deadline`, at least 0.
int Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool ControlSocket::Fits(const std::string& path) {
  sockaddr_un address{};
  return FillAddress(path + "." + std::to_string(::getpid()), &address);
}

std::unique_ptr<ControlSocket> ControlSocket::Open(const std::string& path, Handler handler,
                                                   std::function<void()> tick, std::string* error) {
  const std::string temporary = path + "." + std::to_string(::getpid());
  sockaddr_un address{};
  if (!FillAddress(temporary, &address)) {
    *error = "the control socket's path " + path + " is too long for a Unix socket (at most " +
             std::to_string(sizeof(address.sun_path) - 2 - std::to_string(::getpid()).size()) +
             " bytes here); give a shorter --control-socket";
    return nullptr;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket: the control socket is not made over it";
      return nullptr;
    }
    if (Answers(path)) {
      *error = "a server answers on the control socket " + path + " already; stop it first";
      return nullptr;
    }
    // Left by a server that ended without removing it: replaced below.
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("cannot make the control socket");
    return nullptr;
  }
  ::unlink(temporary.c_str());  // a leftover of a process that had our pid
  // Bound but not yet listening, it refuses every connection, so the mode
  // is set before anyone can connect.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = Errno("cannot make the control socket " + temporary);
    ::close(fd);
    return nullptr;
  }
  if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = Errno("cannot make the control socket " + path);
    ::unlink(temporary.c_str());
    ::close(fd);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    *error = Errno("cannot make the control socket's eventfd");
    ::unlink(path.c_str());
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ControlSocket> socket(
      new ControlSocket(path, fd, wake, std::move(handler), std::move(tick)));
  if (::lstat(path.c_str(), &st) == 0) socket->inode_ = static_cast<uint64_t>(st.st_ino);
  socket->thread_ = std::thread([s = socket.get()] { s->Run(); });
  return socket;
}

ControlSocket::ControlSocket(std::string path, int listen_fd, int wake_fd, Handler handler,
                             std::function<void()> tick)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      handler_(std::move(handler)),
      tick_(std::move(tick)) {}

ControlSocket::~ControlSocket() {
  Close();
}

void ControlSocket::Close() {
  if (listen_fd_ < 0) return;
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof(one)) < 0) {
    // An eventfd takes a write until its counter is full, which one never is.
  }
  if (thread_.joinable()) thread_.join();
  // Removed only while the path is still this socket (a second server told
  // to use the same path may have replaced it after taking it for stale).
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
}

void ControlSocket::Run() {
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, Left(next_tick));
    if (ready < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += std::chrono::seconds(1);
      if (tick_) tick_();
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // gone already, or no descriptor: the next one
    Answer(fd);
    ::close(fd);
  }
}

void ControlSocket::Answer(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != ::geteuid() && peer.uid != 0)) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string request;
  char buffer[512];
  for (;;) {
    const size_t end = request.find('\n');
    if (end != std::string::npos) {
      request.resize(end);
      break;
    }
    if (request.size() > kMaxRequest) return;
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, Left(deadline)) <= 0) return;  // too slow, or failed
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string reply;
  try {
    reply = handler_(request) + "\n";
  } catch (const std::exception&) {
    return;  // out of memory, most likely: this request goes unanswered
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    pollfd out{fd, POLLOUT, 0};
    if (::poll(&out, 1, Left(deadline + kRequestTimeout)) <= 0) return;
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace vexa::server
