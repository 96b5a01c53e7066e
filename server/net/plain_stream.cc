// The plain TCP stream: a socket read on readiness into one buffer per
// thread, written through Asio on its own thread and with send(2) from a
// peer's.
#include "server/net/plain_stream.h"

#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "server/net/tcp_acknowledged.h"

namespace vexa::server {
namespace {

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), fd_(socket_.native_handle()) {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    socket_.non_blocking(true, ignored);
  }

  bool ReceivedAny() const override { return false; }

  void AsyncHandshake(std::shared_ptr<StreamEvents> events) override {
    // No handshake: ready at once, reported from the event loop.
    asio::post(socket_.get_executor(),
               [events = std::move(events)] { events->HandshakeDone(asio::error_code()); });
  }

  void AsyncRead(std::shared_ptr<StreamEvents> events) override {
    if (more_) {
      // The last read filled the buffer, so more is likely waiting: read it
      // from the event loop, after the other connections' turns.
      asio::post(socket_.get_executor(),
                 [this, events = std::move(events)]() mutable { ReadNow(std::move(events)); });
      return;
    }
    // The reactor re-arms the socket for this wait, so bytes that are
    // already waiting complete it at once.
    socket_.async_wait(asio::socket_base::wait_read,
                       [this, events = std::move(events)](const asio::error_code& error) mutable {
                         if (error) {
                           events->ReadDone(error, nullptr, 0);
                           return;
                         }
                         ReadNow(std::move(events));
                       });
  }

  void AsyncWrite(const uint8_t* data, size_t size, std::shared_ptr<StreamEvents> events) override {
    asio::async_write(socket_, asio::buffer(data, size),
                      [events = std::move(events)](const asio::error_code& error, size_t n) {
                        events->WriteDone(error, n);
                      });
  }

  bool WritesFromAnyThread() const override { return true; }

  size_t WriteFromAnyThread(const uint8_t* data, size_t size, asio::error_code& error) override {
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

  // Any thread, while the stream is open.
  uint64_t Acknowledged(uint64_t written) override {
    return TcpAcknowledged(fd_, written).value_or(0);
  }

  void ShutdownSend() override {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void Close(bool reset) override {
    asio::error_code ignored;
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr size_t kReadBuffer = 64 * 1024;

  void ReadNow(std::shared_ptr<StreamEvents> events) {
    // One buffer per thread: the connection consumes the bytes before
    // ReadDone returns. On the heap, made by the thread's first read: an
    // array here would sit in the static TLS of every thread of the process,
    // which a library's thread with a small stack (civetweb's, for the
    // metrics) cannot even start with.
    thread_local const std::unique_ptr<uint8_t[]> storage(new uint8_t[kReadBuffer]);
    uint8_t* const buffer = storage.get();
    asio::error_code error;
    const size_t n = socket_.read_some(asio::buffer(buffer, kReadBuffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      more_ = false;
      AsyncRead(std::move(events));
      return;
    }
    more_ = !error && n == kReadBuffer;
    events->ReadDone(error, buffer, n);
  }

  asio::ip::tcp::socket socket_;
  // The descriptor, read by WriteFromAnyThread without touching socket_,
  // which belongs to the executor's thread.
  const asio::ip::tcp::socket::native_handle_type fd_;
  bool more_ = false;  // the last read filled the buffer
};

}  // namespace

std::unique_ptr<ByteStream> MakePlainStream(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace vexa::server
