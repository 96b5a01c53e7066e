// The OpenSSL context and the per-connection name check.
#include "sockhub/tls_openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ssl/error.hpp>

#include "sockhub/failure.h"

namespace sockhub {

namespace {

std::string Reason(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

}  // namespace

std::unique_ptr<TlsClientContext> TlsClientContext::Create(const std::filesystem::path& ca_file,
                                                           std::string* error) {
  // No clean-up at exit: the socket's I/O thread may still be inside OpenSSL
  // when the process ends (the client never releases its socket), and the
  // system takes the memory back anyway. If the host set OpenSSL up first,
  // its own choice stands.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ERR_clear_error();
  std::unique_ptr<TlsClientContext> out;
  try {
    out.reset(new TlsClientContext());
  } catch (const std::exception&) {
    *error = "no TLS context: " + Reason("out of memory");
    return nullptr;
  }
  SSL_CTX* ctx = out->context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
      *error = "ca_file " + ca_file.string() + ": " + Reason("cannot be read as PEM certificates");
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    *error = "the system's trust store cannot be used: " + Reason("unknown reason");
    return nullptr;
  }
  return out;
}

TlsStream::TlsStream(asio::ip::tcp::socket& socket, TlsClientContext& context,
                     const std::string& name)
    : stream_(socket, context.context()), name_(name) {
  SSL* ssl = stream_.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is checked against IP address entries only, and is never
  // sent as SNI (which names hosts).
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
}

}  // namespace sockhub

namespace sockhub {

uint32_t TlsStream::DescribeHandshakeFailure(const asio::error_code& ec, const std::string& trusted,
                                             std::string* text) {
  const long verified = SSL_get_verify_result(stream_.native_handle());
  switch (verified) {
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      *text = "the server's certificate has expired";
      return kSockhubExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      *text = "the server's certificate is not valid yet (check the clocks)";
      return kSockhubExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      *text = "the server's certificate is not for " + name_ +
              " (server_name in the transport's settings names another)";
      return kSockhubNameMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      *text = "the server's certificate is not issued by an authority of " + trusted;
      return kSockhubUntrusted;
    default:
      *text = std::string("the server's certificate fails verification: ") +
              X509_verify_cert_error_string(verified);
      return kSockhubTlsFailed;
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    *text =
        "the server closed the connection at the TLS greeting without a word: it does not "
        "speak TLS, and this client expects TLS";
    return kSockhubServerSpeaksPlain;
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
        *text =
            "the server's answer is no TLS: it does not speak TLS, and this client expects "
            "TLS";
        return kSockhubServerSpeaksPlain;
      default:
        break;
    }
  }
  *text = "the TLS handshake failed: " + ec.message();
  return kSockhubTlsFailed;
}

}  // namespace sockhub
