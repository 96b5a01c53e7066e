// The control socket's client on POSIX calls.
#include "server/admin/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::server {
namespace {

int Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Closes the descriptor however the call ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string DefaultControlSocket(const std::string& database) {
  return database + ".sock";
}

bool AskServer(const std::string& path, const std::string& request, std::string* reply,
               std::string* error, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *error = "the control socket's path " + path + " is too long for a Unix socket";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int why = errno;
    if (why == ENOENT) {
      *error = "no server runs here: there is no control socket " + path;
    } else if (why == ECONNREFUSED) {
      *error = "no server answers on " + path + " (left by a server that is not running)";
    } else if (why == EACCES || why == EPERM) {
      *error = "may not use " + path + ": run the command as the server's user";
    } else {
      *error = "cannot reach the server on " + path + ": " + std::strerror(why);
    }
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    pollfd out{socket.fd, POLLOUT, 0};
    if (::poll(&out, 1, Left(deadline)) <= 0) break;
    const ssize_t n = ::send(socket.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  reply->clear();
  char buffer[4096];
  for (;;) {
    const size_t end = reply->find('\n');
    if (end != std::string::npos) {
      reply->resize(end);
      return true;
    }
    pollfd in{socket.fd, POLLIN, 0};
    const int ready = ::poll(&in, 1, Left(deadline));
    if (ready == 0) {
      *error = "the server on " + path + " did not answer in time";
      return false;
    }
    const ssize_t n = ready > 0 ? ::recv(socket.fd, buffer, sizeof(buffer), 0) : -1;
    if (n <= 0) {
      // A server refuses a peer that is neither its user nor root by
      // closing unanswered.
      *error = "the server on " + path + " closed without an answer (run the command as the " +
               "server's user)";
      return false;
    }
    reply->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace vexa::server
