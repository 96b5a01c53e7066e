// Loading the server's certificate and key into one shared SSL_CTX.
#include "server/net/tls_context.h"

#include <cerrno>

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "server/net/tls_files.h"

namespace vexa::server {

namespace {

// The socket BIO's write, with MSG_NOSIGNAL.
int WriteWithoutSignal(BIO* bio, const char* data, int size) {
  const int fd = int(BIO_get_fd(bio, nullptr));
  errno = 0;
  const int n = int(::send(fd, data, size_t(size), MSG_NOSIGNAL));
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
  return n;
}

// OpenSSL's socket BIO with that one change; made once, never freed.
const BIO_METHOD* SocketWithoutSignal() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return base;
    BIO_meth_set_write(m, WriteWithoutSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(int fd) {
  BIO* bio = BIO_new(SocketWithoutSignal());
  if (bio != nullptr) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

std::string TakeOpenSslError(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : fallback;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

std::shared_ptr<TlsContext> TlsContext::New(std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *error = "no TLS context: " + TakeOpenSslError("out of memory");
    return nullptr;
  }
  std::shared_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The plaintext OpenSSL keeps of what it decrypted (a login among it) is
  // wiped before its buffer is given back.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                               SSL_OP_CLEANSE_PLAINTEXT);
  // A client keeps its one connection; resumption would only cost memory.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // Writes may end inside a buffer (the stream goes on from there), the
  // buffer may move between tries, and idle connections hold no buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket has, not one record header at a time: fewer calls
  // into the kernel when records come back to back.
  SSL_CTX_set_read_ahead(ctx, 1);
  return out;
}

std::shared_ptr<TlsContext> TlsContext::Load(const std::filesystem::path& certificate,
                                             const std::filesystem::path& key, std::string* error) {
  // Both files are read and checked first, so that what is wrong with them
  // is said in words, not as OpenSSL's codes.
  CertificateChain chain = ReadCertificateChain(certificate, error);
  if (chain.empty()) {
    *error = "--tls-cert " + *error;
    return nullptr;
  }
  KeyPtr private_key = ReadPrivateKey(key, error);
  if (!private_key) {
    *error = "--tls-key " + *error;
    return nullptr;
  }
  if (!KeyMatches(chain.front().get(), private_key.get())) {
    *error = "--tls-key " + key.string() + ": the key does not match the certificate " +
             certificate.string();
    return nullptr;
  }
  auto out = New(error);
  if (out == nullptr) return nullptr;
  if (SSL_CTX_use_certificate(out->ctx_, chain.front().get()) != 1) {
    *error = "--tls-cert " + certificate.string() +
             ": TLS refuses the certificate: " + TakeOpenSslError("unknown reason");
    return nullptr;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(out->ctx_, chain[i].get()) != 1) {
      *error = "--tls-cert " + certificate.string() + ": TLS refuses its certificate " +
               std::to_string(i + 1) + ": " + TakeOpenSslError("unknown reason");
      return nullptr;
    }
  }
  if (SSL_CTX_use_PrivateKey(out->ctx_, private_key.get()) != 1) {
    *error = "--tls-key " + key.string() +
             ": TLS refuses the key: " + TakeOpenSslError("unknown reason");
    return nullptr;
  }
  return out;
}

std::shared_ptr<TlsContext> TlsContext::FromPem(const std::string& certificate,
                                                const std::string& key, std::string* error) {
  auto out = New(error);
  if (out == nullptr) return nullptr;
  BIO* cert_bio = BIO_new_mem_buf(certificate.data(), int(certificate.size()));
  BIO* key_bio = BIO_new_mem_buf(key.data(), int(key.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* pkey = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert != nullptr && pkey != nullptr && SSL_CTX_use_certificate(out->ctx_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(out->ctx_, pkey) == 1 &&
            SSL_CTX_check_private_key(out->ctx_) == 1;
  // The rest of the text: the chain's intermediates, if any.
  while (ok) {
    X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add0_chain_cert(out->ctx_, extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  X509_free(cert);
  EVP_PKEY_free(pkey);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    *error = "the certificate and key cannot be used: " + TakeOpenSslError("not PEM");
    return nullptr;
  }
  ERR_clear_error();  // the end of the chain leaves a "no start line" behind
  return out;
}

}  // namespace vexa::server
