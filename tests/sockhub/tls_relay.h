// The TLS fronts themselves (native, OpenSSL through Asio's SSL stream): the
// test certificates, and listeners that finish a handshake and then relay
// bytes to a plain port and back. Shared by the in-process fronts and the
// sockhub_tls_fronts program.
#ifndef VEXA_TESTS_SOCKHUB_TLS_RELAY_H_
#define VEXA_TESTS_SOCKHUB_TLS_RELAY_H_

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/sockhub/tls_fronts.h"

namespace sockhub::testing {

class RelayListener;

// Owns the certificates and the listeners; used on its io_context's thread.
class RelayHub {
 public:
  // Makes the certificates; throws std::runtime_error if OpenSSL cannot.
  explicit RelayHub(asio::io_context& io);
  ~RelayHub();

  const std::string& authority_pem() const { return authority_pem_; }
  uint16_t Open(FrontCertificate certificate, uint16_t inner_port);
  void Close(uint16_t port);

 private:
  asio::io_context& io_;
  std::string authority_pem_;
  std::map<FrontCertificate, std::unique_ptr<asio::ssl::context>> contexts_;
  std::map<uint16_t, std::shared_ptr<RelayListener>> listeners_;
};

}  // namespace sockhub::testing

#endif  // VEXA_TESTS_SOCKHUB_TLS_RELAY_H_
