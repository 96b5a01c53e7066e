// The POSIX TLS backend: OpenSSL through Asio's SSL stream. The context holds
// what every connection of a socket shares (TLS 1.2 and later, peer
// verification against ca_file or the system's trust store); a stream wraps
// one connection's TCP socket and checks the server's name or address.
//
// Included through sockhub/tls_stream.h, which states the contract both
// backends keep. Used on the socket's I/O thread only.
#ifndef VEXA_SOCKHUB_TLS_OPENSSL_H_
#define VEXA_SOCKHUB_TLS_OPENSSL_H_

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

namespace sockhub {

class TlsClientContext {
 public:
  // `ca_file` empty: the system's trust store.
  static std::unique_ptr<TlsClientContext> Create(const std::filesystem::path& ca_file,
                                                  std::string* error);
  asio::ssl::context& context() { return context_; }

 private:
  TlsClientContext() : context_(asio::ssl::context::tls_client) {}
  asio::ssl::context context_;
};

class TlsStream {
 public:
  // `name` is an IP literal (matched against the certificate's IP address
  // entries) or a DNS name (matched against its DNS entries, and sent as
  // SNI). Throws std::bad_alloc or std::system_error when OpenSSL cannot
  // make the connection's state.
  TlsStream(asio::ip::tcp::socket& socket, TlsClientContext& context, const std::string& name);

  // Why the handshake that completed with `ec` failed: a SockhubFailureReason
  // and a sentence. `trusted` names what the chain was checked against.
  uint32_t DescribeHandshakeFailure(const asio::error_code& ec, const std::string& trusted,
                                    std::string* text);

  template <typename Handler>
  void AsyncHandshake(Handler&& handler) {
    stream_.async_handshake(asio::ssl::stream_base::client, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void AsyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    stream_.async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void AsyncWriteSome(asio::const_buffer buffer, Handler&& handler) {
    stream_.async_write_some(buffer, std::forward<Handler>(handler));
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket&> stream_;
  std::string name_;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_TLS_OPENSSL_H_
