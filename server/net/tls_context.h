// The server's TLS settings: its certificate chain and key, TLS 1.2 and
// later, no renegotiation, no session tickets or cache (the client makes one
// connection and keeps it), buffers given back while a connection is idle.
// Made once at start and shared, read-only, by every connection.
#ifndef VEXA_SERVER_NET_TLS_CONTEXT_H_
#define VEXA_SERVER_NET_TLS_CONTEXT_H_

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vexa::server {

class TlsContext {
 public:
  // From a PEM certificate chain (the server's certificate first) and its
  // PEM private key. Null with `error` set when either cannot be used:
  // "--tls-cert PATH: REASON" or "--tls-key PATH: REASON", the reason in
  // words (tls_files.h), an expired certificate and a key of another
  // certificate among them.
  static std::shared_ptr<TlsContext> Load(const std::filesystem::path& certificate,
                                          const std::filesystem::path& key, std::string* error);
  // The same from PEM text, for tests.
  static std::shared_ptr<TlsContext> FromPem(const std::string& certificate, const std::string& key,
                                             std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  static std::shared_ptr<TlsContext> New(std::string* error);
  SSL_CTX* ctx_;
};

// A BIO on the socket `fd` (which it does not close) whose writes never
// raise SIGPIPE, as Asio's own writes on a plain connection never do: a
// client gone mid-write must not end a process that did not ignore the
// signal (the tests and benchmarks run the server in theirs). Null without
// memory.
BIO* NewSocketBio(int fd);

// The reason at the head of this thread's OpenSSL error queue, which is
// then emptied; `fallback` when it is empty.
std::string TakeOpenSslError(const std::string& fallback);

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_TLS_CONTEXT_H_
