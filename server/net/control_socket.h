// The control socket of a running server: a Unix stream socket, by default
// beside the database, through which `vexa-server status`, `sessions` and
// `kick` ask the server what only its memory holds. Each connection sends
// one request line (at most kMaxRequest bytes, within kRequestTimeout) and
// gets one reply, a line of JSON, then the server closes it.
//
// Who may ask: the socket is made 0600, owned by the server's user, and a
// peer whose credentials (SO_PEERCRED) are neither that user's nor root's is
// closed unanswered all the same. A socket file left by a server that died
// is replaced; one a live server answers on is refused (Open fails), and so
// is a path that holds anything but a socket.
//
// Threads: one thread of its own accepts and answers, one request at a time,
// and calls `tick` about once a second; Open and Close from the owner's.
#ifndef VEXA_SERVER_NET_CONTROL_SOCKET_H_
#define VEXA_SERVER_NET_CONTROL_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vexa::server {

class ControlSocket {
 public:
  static constexpr size_t kMaxRequest = 4096;
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  // The reply to one request line (without its line feed); on the socket's
  // thread, which it may block for a moment.
  using Handler = std::function<std::string(const std::string& request)>;

  // Whether `path` is short enough for a Unix socket's address, with the
  // temporary name it is bound under first.
  static bool Fits(const std::string& path);

  // Binds `path` and starts the thread; null with `error` set on failure.
  static std::unique_ptr<ControlSocket> Open(const std::string& path, Handler handler,
                                             std::function<void()> tick, std::string* error);
  ~ControlSocket();  // Close
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Stops the thread, closes the socket and removes its file. Idempotent.
  void Close();
  const std::string& path() const { return path_; }

 private:
  ControlSocket(std::string path, int listen_fd, int wake_fd, Handler handler,
                std::function<void()> tick);
  void Run();
  void Answer(int fd);

  const std::string path_;
  int listen_fd_;
  int wake_fd_;         // an eventfd: written by Close to end the thread
  uint64_t inode_ = 0;  // of the socket file, once in place
  Handler handler_;
  std::function<void()> tick_;
  std::thread thread_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_CONTROL_SOCKET_H_
