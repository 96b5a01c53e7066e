// The Windows TLS backend: Schannel through SSPI (secur32), so the DLL needs
// no TLS library of its own.
//
// Two layers. SchannelSession is a TLS client session with no socket of its
// own: the caller feeds it the bytes the server sent and sends the bytes it
// produces; it verifies the server's chain by CryptoAPI against ca_file or
// the system's store, and the name against the certificate. TlsStream puts
// it on a connection's TCP socket with the asynchronous calls of
// sockhub/tls_stream.h, the contract both backends keep.
//
// Everything here runs on one thread at a time (the socket's I/O thread).
#ifndef VEXA_SOCKHUB_TLS_SCHANNEL_H_
#define VEXA_SOCKHUB_TLS_SCHANNEL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "sockhub/failure.h"

namespace sockhub {

// What a socket keeps for all its connections: the Schannel credentials
// (TLS 1.2 and later, no client certificate, validation done by us) and the
// authorities of ca_file. Shared by the sessions made from it; outlives them.
class SchannelCredentials {
 public:
  // Null with `error` set when ca_file cannot be read, holds no certificate,
  // or Schannel refuses the credentials.
  static std::unique_ptr<SchannelCredentials> Create(const std::filesystem::path& ca_file,
                                                     std::string* error);
  ~SchannelCredentials();
  SchannelCredentials(const SchannelCredentials&) = delete;
  SchannelCredentials& operator=(const SchannelCredentials&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit SchannelCredentials(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One connection's TLS state. The server's certificate must be valid for
// `name`: a DNS name (matched by the system's SSL policy, wildcards and all)
// or an IP literal (matched against the certificate's IP address entries).
class SchannelSession {
 public:
  enum class Result {
    kDone,      // the handshake is complete / the records fed so far are read
    kWantRead,  // more bytes from the server are needed
    kClosed,    // the server ended the session (close_notify)
    kFailed,    // the session cannot go on; error() says why
  };

  SchannelSession(const SchannelCredentials& credentials, const std::string& name);
  ~SchannelSession();
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  // Room for bytes received from the server, at least a record's worth; tell
  // how many arrived with CommitInput.
  uint8_t* InputSpace(size_t* size);
  void CommitInput(size_t size);

  // Runs the handshake on the input fed so far, appending to `out` what must
  // be sent (the first call makes the ClientHello). On kDone the server is
  // verified; input left over belongs to the records that follow. On kFailed
  // `out` may hold an alert worth sending.
  Result Handshake(std::vector<uint8_t>& out);

  // Decrypts the complete records fed so far into the plaintext queue.
  // Messages after the handshake may call for an answer, which is appended
  // to `out` for the next write (ahead of any data). kWantRead: nothing
  // could be read. A renegotiation is refused (kFailed).
  Result Decrypt(std::vector<uint8_t>& out);
  size_t plaintext_size() const { return plain_.size() - plain_at_; }
  // Moves up to `size` bytes of plaintext out; returns how many.
  size_t ReadPlaintext(uint8_t* data, size_t size);

  // Appends the records that carry all `size` bytes. False on failure.
  bool Encrypt(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

  // Appends the close_notify alert, if the session got far enough to make one.
  void Shutdown(std::vector<uint8_t>& out);

  const std::string& error() const { return error_; }
  // What kind of failure error() is (a SockhubFailureReason).
  uint32_t failure_reason() const { return reason_; }

 private:
  struct Impl;
  Result Fail(const std::string& what, long status, uint32_t reason = kSockhubTlsFailed);
  Result Verify();

  const SchannelCredentials& credentials_;
  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> in_;  // received bytes not yet consumed: in_[0, in_size_)
  size_t in_size_ = 0;
  std::vector<uint8_t> plain_;  // decrypted bytes: plain_[plain_at_, size)
  size_t plain_at_ = 0;
  std::string error_;
  uint32_t reason_ = kSockhubNoFailure;
};

// The errors of a session that failed; the reason is the session's error().
enum class TlsError { kHandshakeFailed = 1, kRecordFailed = 2 };
const std::error_category& TlsCategory();

class TlsClientContext {
 public:
  // `ca_file` empty: the system's trust store.
  static std::unique_ptr<TlsClientContext> Create(const std::filesystem::path& ca_file,
                                                  std::string* error) {
    auto credentials = SchannelCredentials::Create(ca_file, error);
    if (credentials == nullptr) return nullptr;
    return std::unique_ptr<TlsClientContext>(new TlsClientContext(std::move(credentials)));
  }
  const SchannelCredentials& credentials() const { return *credentials_; }

 private:
  explicit TlsClientContext(std::unique_ptr<SchannelCredentials> credentials)
      : credentials_(std::move(credentials)) {}
  std::unique_ptr<SchannelCredentials> credentials_;
};

// A session on a TCP socket. One handshake, then at most one read and one
// write under way at a time, as with Asio's SSL stream. A message from the
// server after the handshake that needs an answer (a TLS 1.3 key update)
// has the answer sent ahead of the next write's data.
class TlsStream {
 public:
  TlsStream(asio::ip::tcp::socket& socket, TlsClientContext& context, const std::string& name)
      : socket_(socket), session_(context.credentials(), name), name_(name) {}

  const std::string& error() const { return session_.error(); }

  // Why the handshake that completed with `ec` failed: a SockhubFailureReason
  // and a sentence. `trusted` names what the chain was checked against.
  uint32_t DescribeHandshakeFailure(const asio::error_code& ec, const std::string& trusted,
                                    std::string* text) const {
    // The sentences of the OpenSSL build for the same faults, with the
    // system's detail after them.
    if (ec.category() == TlsCategory() && !session_.error().empty()) {
      switch (session_.failure_reason()) {
        case kSockhubUntrusted:
          *text = "the server's certificate is not issued by an authority of " + trusted + " (" +
                  session_.error() + ")";
          break;
        case kSockhubNameMismatch:
          *text = "the server's certificate is not for " + name_ +
                  " (server_name in the transport's settings names another; " + session_.error() +
                  ")";
          break;
        default:
          *text = "the server's certificate: " + session_.error();
      }
      return session_.failure_reason();
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      *text =
          "the server closed the connection at the TLS greeting without a word: it does "
          "not speak TLS, and this client expects TLS";
      return kSockhubServerSpeaksPlain;
    }
    *text = "the TLS handshake failed: " + ec.message();
    return kSockhubTlsFailed;
  }

  template <typename Handler>
  void AsyncHandshake(Handler&& handler) {
    asio::async_compose<Handler, void(asio::error_code)>(HandshakeOp{this}, handler, socket_);
  }
  template <typename Handler>
  void AsyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    asio::async_compose<Handler, void(asio::error_code, size_t)>(ReadOp{this, buffer}, handler,
                                                                 socket_);
  }
  template <typename Handler>
  void AsyncWriteSome(asio::const_buffer buffer, Handler&& handler) {
    asio::async_compose<Handler, void(asio::error_code, size_t)>(WriteOp{this, buffer}, handler,
                                                                 socket_);
  }

 private:
  using Result = SchannelSession::Result;
  // Plaintext taken by one write: a few records, so that a large write does
  // not make one huge buffer.
  static constexpr size_t kMaxWrite = 256 * 1024;

  static asio::error_code Failed(TlsError e) { return asio::error_code(int(e), TlsCategory()); }

  // Handshake: write what the session made, read what it asks for, until it
  // is done or failed (an alert it made is written before failing).
  struct HandshakeOp {
    TlsStream* s;
    enum { kStart, kRead, kWrote } phase = kStart;
    Result result = Result::kWantRead;

    template <typename Self>
    void operator()(Self& self, asio::error_code ec = {}, size_t n = 0) {
      if (phase == kRead || phase == kWrote) {
        if (ec) {
          self.complete(ec);
          return;
        }
      }
      if (phase == kWrote) {
        s->handshake_out_.clear();
        if (result == Result::kDone) {
          self.complete(asio::error_code());
          return;
        }
        if (result == Result::kFailed) {
          self.complete(Failed(TlsError::kHandshakeFailed));
          return;
        }
      } else {
        if (phase == kRead) s->session_.CommitInput(n);
        result = s->session_.Handshake(s->handshake_out_);
        if (!s->handshake_out_.empty()) {
          phase = kWrote;
          asio::async_write(s->socket_, asio::buffer(s->handshake_out_), std::move(self));
          return;
        }
        if (result == Result::kDone || result == Result::kFailed) {
          // Only after a read: the first round always writes a ClientHello.
          self.complete(result == Result::kDone ? asio::error_code()
                                                : Failed(TlsError::kHandshakeFailed));
          return;
        }
      }
      phase = kRead;
      size_t room = 0;
      uint8_t* space = s->session_.InputSpace(&room);
      s->socket_.async_read_some(asio::buffer(space, room), std::move(self));
    }
  };

  // Read: plaintext already decrypted, else the records already received,
  // else the network. A completion found at the start is posted first.
  struct ReadOp {
    TlsStream* s;
    asio::mutable_buffer buffer;
    enum { kStart, kRead, kPosted } phase = kStart;
    asio::error_code posted_error{};

    template <typename Self>
    void operator()(Self& self, asio::error_code ec = {}, size_t n = 0) {
      if (phase == kPosted) {
        Finish(self, posted_error);
        return;
      }
      if (phase == kRead) {
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        s->session_.CommitInput(n);
      }
      asio::error_code error;
      if (s->session_.plaintext_size() == 0 && buffer.size() > 0) {
        switch (s->session_.Decrypt(s->control_out_)) {
          case Result::kClosed:
            error = asio::error::eof;
            break;
          case Result::kFailed:
            error = Failed(TlsError::kRecordFailed);
            break;
          case Result::kDone:
          case Result::kWantRead:
            break;
        }
      }
      if (error || s->session_.plaintext_size() > 0 || buffer.size() == 0) {
        if (phase == kStart) {
          phase = kPosted;
          posted_error = error;
          asio::post(s->socket_.get_executor(), std::move(self));
          return;
        }
        Finish(self, error);
        return;
      }
      phase = kRead;
      size_t room = 0;
      uint8_t* space = s->session_.InputSpace(&room);
      s->socket_.async_read_some(asio::buffer(space, room), std::move(self));
    }

    template <typename Self>
    void Finish(Self& self, const asio::error_code& error) {
      if (error) {
        self.complete(error, 0);
        return;
      }
      const size_t got =
          s->session_.ReadPlaintext(static_cast<uint8_t*>(buffer.data()), buffer.size());
      self.complete(asio::error_code(), got);
    }
  };

  // Write: encrypt up to kMaxWrite bytes (after any answer the session owes),
  // write all the records, report the plaintext taken.
  struct WriteOp {
    TlsStream* s;
    asio::const_buffer buffer;
    size_t taken = 0;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, asio::error_code ec = {}, size_t = 0) {
      if (started) {
        s->write_out_.clear();
        self.complete(ec, ec ? 0 : taken);
        return;
      }
      started = true;
      taken = std::min(buffer.size(), kMaxWrite);
      s->write_out_.swap(s->control_out_);
      if (!s->session_.Encrypt(static_cast<const uint8_t*>(buffer.data()), taken, s->write_out_)) {
        s->write_out_.clear();
        taken = 0;
        asio::post(s->socket_.get_executor(), [self = std::move(self)]() mutable {
          self.complete(Failed(TlsError::kRecordFailed), 0);
        });
        return;
      }
      asio::async_write(s->socket_, asio::buffer(s->write_out_), std::move(self));
    }
  };

  asio::ip::tcp::socket& socket_;
  SchannelSession session_;
  std::string name_;                    // the server's name or address, as the session checks it
  std::vector<uint8_t> handshake_out_;  // handshake bytes being written
  std::vector<uint8_t> control_out_;    // answers owed to the server, for the next write
  std::vector<uint8_t> write_out_;      // the records of the write under way
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_TLS_SCHANNEL_H_
