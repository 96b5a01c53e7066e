// The TLS stream: OpenSSL on the socket's descriptor, each operation tried at
// once and, when OpenSSL wants the socket readable or writable first, waited
// for through Asio and tried again (see tls_server_stream.h).
#include "server/net/tls_server_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "server/net/tcp_acknowledged.h"

namespace vexa::server {
namespace {

// Used on its executor's thread only. A completion is never run inside the
// call that starts it.
class TlsServerStream final : public ByteStream {
 public:
  // Throws std::bad_alloc when OpenSSL has no memory for the connection.
  TlsServerStream(asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> context,
                  std::chrono::milliseconds handshake_limit)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        context_(std::move(context)),
        ssl_(SSL_new(context_->get())),
        handshake_limit_(handshake_limit) {
    BIO* bio = ssl_ != nullptr ? NewSocketBio(int(socket_.native_handle())) : nullptr;
    if (bio == nullptr) throw std::bad_alloc();
    SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns it now
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    socket_.non_blocking(true, ignored);
    SSL_set_accept_state(ssl_.get());
  }

  bool ReceivedAny() const override { return BIO_number_read(SSL_get_rbio(ssl_.get())) > 0; }
  // OpenSSL's names of its versions are static texts.
  const char* Protocol() const override { return SSL_get_version(ssl_.get()); }

  void AsyncHandshake(std::shared_ptr<StreamEvents> events) override {
    timer_.expires_after(handshake_limit_);
    timer_.async_wait([this](const asio::error_code& error) {
      // A handshake done as the time ran out keeps its connection.
      if (error || established_) return;
      timed_out_ = true;
      asio::error_code ignored;
      socket_.cancel(ignored);
    });
    Post(HandshakeHandler{std::move(events)}, [this](auto&& h) { this->Handshake(std::move(h)); });
  }

  void AsyncRead(std::shared_ptr<StreamEvents> events) override {
    ReadHandler handler{std::move(events)};
    if (pending_error_ || more_ || SSL_has_pending(ssl_.get()) == 1) {
      Post(std::move(handler), [this](auto&& h) { this->ReadNow(std::move(h)); });
      return;
    }
    AsyncReadWait(std::move(handler));
  }

  void AsyncWrite(const uint8_t* data, size_t size, std::shared_ptr<StreamEvents> events) override {
    // Written at once where the socket takes it, as Asio's own writes are;
    // only the completion waits for the event loop.
    WriteNow(asio::const_buffer(data, size), 0, WriteHandler{std::move(events)}, true);
  }

  // Of the plaintext written, the bytes the client's TCP has certainly
  // acknowledged (see tls_server_stream.h); at most `written`.
  uint64_t Acknowledged(uint64_t written) override {
    const std::optional<uint64_t> records =
        TcpAcknowledged(int(socket_.native_handle()), BIO_number_written(SSL_get_wbio(ssl_.get())));
    if (records) {
      while (!marks_.empty() && marks_.front().records <= *records) {
        acknowledged_ = marks_.front().plaintext;
        marks_.pop_front();
      }
    }
    return std::min(acknowledged_, written);
  }

  // Sends close_notify if the socket takes it now, then the end of the stream.
  void ShutdownSend() override {
    if (established_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void Close(bool reset) override {
    asio::error_code ignored;
    timer_.cancel();
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr size_t kReadBuffer = 64 * 1024;

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The completions of the three operations, each a report to the
  // connection, which they keep alive till then.
  struct HandshakeHandler {
    std::shared_ptr<StreamEvents> events;
    void operator()(const asio::error_code& error) const { events->HandshakeDone(error); }
  };
  struct ReadHandler {
    std::shared_ptr<StreamEvents> events;
    void operator()(const asio::error_code& error, const uint8_t* data, size_t size) const {
      events->ReadDone(error, data, size);
    }
  };
  struct WriteHandler {
    std::shared_ptr<StreamEvents> events;
    void operator()(const asio::error_code& error, size_t n) const { events->WriteDone(error, n); }
  };

  // Runs `step` with the handler from the event loop, never inside the call.
  template <typename Handler, typename Step>
  void Post(Handler&& handler, Step step) {
    asio::post(socket_.get_executor(),
               [step, h = std::forward<Handler>(handler)]() mutable { step(std::move(h)); });
  }

  // Waits until the socket is ready for `what`, then runs `step`; an error
  // (the connection closed, the handshake's time up) goes to `fail`.
  template <typename Handler, typename Step, typename Fail>
  void Wait(asio::socket_base::wait_type what, Handler&& handler, Step step, Fail fail) {
    socket_.async_wait(what, [this, step, fail, h = std::forward<Handler>(handler)](
                                 const asio::error_code& error) mutable {
      if (error) {
        fail(h, timed_out_ ? asio::error_code(asio::error::timed_out) : error);
        return;
      }
      step(std::move(h));
    });
  }

  // The error of a failed OpenSSL call whose SSL_get_error was `code`.
  static asio::error_code Error(int code) {
    const unsigned long reason = ERR_peek_last_error();
    ERR_clear_error();
    if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (reason != 0) {
      // The client hung up without a close_notify: as good as an end.
      if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::error::eof;
      return asio::error_code(int(reason), asio::error::get_ssl_category());
    }
    if (code == SSL_ERROR_SYSCALL && errno != 0) {
      return asio::error_code(errno, asio::error::get_system_category());
    }
    return asio::error::eof;
  }

  template <typename Handler>
  void Handshake(Handler&& handler) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) {
      established_ = true;
      timer_.cancel();
      handler(asio::error_code());
      return;
    }
    const int code = SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      Wait(
          code == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                      : asio::socket_base::wait_write,
          std::forward<Handler>(handler), [this](auto&& h) { this->Handshake(std::move(h)); },
          [](auto& h, const asio::error_code& error) { h(error); });
      return;
    }
    timer_.cancel();
    handler(Error(code));
  }

  // Reads whatever the socket has, record after record, into the thread's
  // buffer; an error after some bytes waits for the next read.
  template <typename Handler>
  void ReadNow(Handler&& handler) {
    // On the heap, for the reason told in plain_stream.cc.
    thread_local const std::unique_ptr<uint8_t[]> storage(new uint8_t[kReadBuffer]);
    uint8_t* const buffer = storage.get();
    if (pending_error_) {
      const asio::error_code error = pending_error_;
      handler(error, nullptr, 0);
      return;
    }
    size_t total = 0;
    int code = SSL_ERROR_NONE;
    // After the first record, only what OpenSSL already holds: reading the
    // socket again would mostly find it empty (a system call for nothing),
    // and whatever comes later wakes the next wait.
    while (total < kReadBuffer && (total == 0 || SSL_has_pending(ssl_.get()) == 1)) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_read_ex(ssl_.get(), buffer + total, kReadBuffer - total, &n) == 1) {
        total += n;
        continue;
      }
      code = SSL_get_error(ssl_.get(), 0);
      break;
    }
    want_write_ = code == SSL_ERROR_WANT_WRITE;
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ && !want_write_) {
      pending_error_ = Error(code);
    }
    if (total > 0) {
      more_ = total == kReadBuffer;
      handler(asio::error_code(), buffer, total);
      return;
    }
    more_ = false;
    if (pending_error_) {
      handler(pending_error_, nullptr, 0);
      return;
    }
    AsyncReadWait(std::forward<Handler>(handler));
  }

  template <typename Handler>
  void AsyncReadWait(Handler&& handler) {
    Wait(
        want_write_ ? asio::socket_base::wait_write : asio::socket_base::wait_read,
        std::forward<Handler>(handler), [this](auto&& h) { this->ReadNow(std::move(h)); },
        [](auto& h, const asio::error_code& error) { h(error, nullptr, 0); });
  }

  // `initiating`: called from AsyncWrite, whose handler must not run inside it.
  template <typename Handler>
  void WriteNow(asio::const_buffer buffer, size_t done, Handler&& handler, bool initiating) {
    const auto* data = static_cast<const uint8_t*>(buffer.data());
    asio::error_code error;
    while (done < buffer.size()) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_.get(), data + done, buffer.size() - done, &n) == 1) {
        done += n;
        // Every record of these bytes is on the socket now.
        plaintext_ += n;
        marks_.push_back(Mark{plaintext_, BIO_number_written(SSL_get_wbio(ssl_.get()))});
        continue;
      }
      const int code = SSL_get_error(ssl_.get(), 0);
      if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
        Wait(
            code == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write
                                         : asio::socket_base::wait_read,
            std::forward<Handler>(handler),
            [this, buffer, done](auto&& h) { this->WriteNow(buffer, done, std::move(h), false); },
            [done](auto& h, const asio::error_code& e) { h(e, done); });
        return;
      }
      error = Error(code);
      break;
    }
    if (initiating) {
      asio::post(socket_.get_executor(),
                 [h = std::forward<Handler>(handler), error, done]() mutable { h(error, done); });
      return;
    }
    handler(error, done);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;  // the handshake's time limit
  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::chrono::milliseconds handshake_limit_;
  bool timed_out_ = false;
  bool established_ = false;
  bool more_ = false;        // the last read filled the buffer
  bool want_write_ = false;  // OpenSSL must write before it can read on
  asio::error_code pending_error_;
  // After each write: the plaintext written so far, and the bytes of records
  // on the socket by then (handshake included, as the kernel counts them).
  struct Mark {
    uint64_t plaintext;
    uint64_t records;
  };
  std::deque<Mark> marks_;
  uint64_t plaintext_ = 0;
  uint64_t acknowledged_ = 0;
};

}  // namespace

std::unique_ptr<ByteStream> MakeTlsStream(asio::ip::tcp::socket socket,
                                          std::shared_ptr<TlsContext> context,
                                          std::chrono::milliseconds handshake_limit) {
  return std::make_unique<TlsServerStream>(std::move(socket), std::move(context), handshake_limit);
}

}  // namespace vexa::server
