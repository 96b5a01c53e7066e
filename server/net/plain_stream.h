// The byte stream under a connection, plain TCP. A connection reads and
// writes only through these few calls, so an encrypted stream with the same
// calls can take its place without any change above it:
//
//   AsyncHandshake(h)   h(error_code) once the stream is ready for frames
//   AsyncRead(h)        h(error_code, const uint8_t* data, size_t size): the
//                       next bytes; `data` is valid only during the call
//   AsyncWrite(b, h)    writes all of the buffer sequence b, h(error_code, n)
//   ShutdownSend()      no more writes: the peer reads what was written, then
//                       the end of the stream
//   Close(reset)        ends the stream at once; with `reset`, what the
//                       kernel still holds to send is dropped (a TCP reset)
//
//   Acknowledged(n)     of the first n bytes written, how many the client's
//                       TCP has acknowledged; never more than it has
//
// And one call that an encrypted stream cannot offer, since its state is one
// thread's: WriteFromAnyThread, a write of what the socket takes at once,
// made on the calling thread straight into the socket. Here Acknowledged may
// be called from any thread as well.
//
// Reading waits for readiness and then reads into one buffer per thread, so
// an idle connection holds no read buffer of its own. Used on its executor's
// thread only, but for WriteFromAnyThread.
#ifndef VEXA_SERVER_NET_PLAIN_STREAM_H_
#define VEXA_SERVER_NET_PLAIN_STREAM_H_

#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/net/tcp_acknowledged.h"

namespace vexa::server {

class PlainStream {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), fd_(socket_.native_handle()) {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    socket_.non_blocking(true, ignored);
  }

  asio::ip::tcp::socket& socket() { return socket_; }

  // A plain stream has no handshake: its first bytes are the connection's.
  bool ReceivedAny() const { return false; }

  template <typename Handler>
  void AsyncHandshake(Handler&& handler) {
    asio::post(socket_.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
      handler(asio::error_code());
    });
  }

  template <typename Handler>
  void AsyncRead(Handler&& handler) {
    if (more_) {
      // The last read filled the buffer, so more is likely waiting: read it
      // from the event loop, after the other connections' turns.
      asio::post(socket_.get_executor(),
                 [this, handler = std::forward<Handler>(handler)]() mutable {
                   ReadNow(std::move(handler));
                 });
      return;
    }
    // The reactor re-arms the socket for this wait, so bytes that are
    // already waiting complete it at once.
    socket_.async_wait(
        asio::socket_base::wait_read,
        [this, handler = std::forward<Handler>(handler)](const asio::error_code& error) mutable {
          if (error) {
            handler(error, nullptr, 0);
            return;
          }
          ReadNow(std::move(handler));
        });
  }

  template <typename Buffers, typename Handler>
  void AsyncWrite(const Buffers& buffers, Handler&& handler) {
    asio::async_write(socket_, buffers, std::forward<Handler>(handler));
  }

  // Any thread, while the stream is open and no other write is under way
  // (the caller's lock sees to both): writes as much of the bytes as the
  // socket takes now, without waiting, and returns how much. A socket whose
  // buffer is full takes 0 bytes, which is no error.
  size_t WriteFromAnyThread(const uint8_t* data, size_t size, asio::error_code& error) {
    for (;;) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        error = asio::error_code();
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      error = errno == EAGAIN || errno == EWOULDBLOCK
                  ? asio::error_code()
                  : asio::error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }

  // Any thread, while the stream is open. The bytes on the wire are the
  // frames themselves, so the kernel's count is the answer.
  uint64_t Acknowledged(uint64_t written) const {
    return TcpAcknowledged(fd_, written).value_or(0);
  }

  void ShutdownSend() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void Close(bool reset) {
    asio::error_code ignored;
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr size_t kReadBuffer = 64 * 1024;

  template <typename Handler>
  void ReadNow(Handler&& handler) {
    // One buffer per thread: the handler consumes the bytes before it returns.
    thread_local uint8_t buffer[kReadBuffer];
    asio::error_code error;
    const size_t n = socket_.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      more_ = false;
      AsyncRead(std::forward<Handler>(handler));
      return;
    }
    more_ = !error && n == kReadBuffer;
    handler(error, buffer, n);
  }

  asio::ip::tcp::socket socket_;
  // The descriptor, read by WriteFromAnyThread without touching socket_,
  // which belongs to the executor's thread.
  const asio::ip::tcp::socket::native_handle_type fd_;
  bool more_ = false;  // the last read filled the buffer
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_PLAIN_STREAM_H_
