// Relaying TLS listeners: accept, shake hands (bounded in time), connect to
// the plain port, then copy each way until either side ends, when both are
// closed. Each direction reads again only once its last chunk is written, so
// a side that does not read holds the other back as a direct connection
// would.
#include "tests/sockhub/tls_relay.h"

#include <array>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <set>
#include <stdexcept>

#include "server/admin/certificates.h"

namespace sockhub::testing {

namespace {

using asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;

constexpr std::chrono::seconds kHandshakeLimit{20};

// One relayed connection.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket socket, asio::ssl::context& context, uint16_t inner_port)
      : tls_(std::move(socket), context),
        inner_(tls_.get_executor()),
        timer_(tls_.get_executor()),
        inner_port_(inner_port) {}

  void Start() {
    auto self = shared_from_this();
    timer_.expires_after(kHandshakeLimit);
    timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec && !self->relaying_) self->End();
    });
    tls_.async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code& ec) {
      if (ec) {
        self->End();
        return;
      }
      self->inner_.async_connect({asio::ip::address_v4::loopback(), self->inner_port_},
                                 [self](const asio::error_code& error) {
                                   if (error) {
                                     self->End();
                                     return;
                                   }
                                   asio::error_code ignored;
                                   self->inner_.set_option(tcp::no_delay(true), ignored);
                                   self->relaying_ = true;
                                   self->timer_.cancel();
                                   self->FromClient();
                                   self->FromInner();
                                 });
    });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    asio::error_code ignored;
    timer_.cancel();
    tls_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    tls_.lowest_layer().close(ignored);
    inner_.shutdown(tcp::socket::shutdown_both, ignored);
    inner_.close(ignored);
  }

 private:
  void FromClient() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(up_), [self](const asio::error_code& ec, size_t n) {
      if (ec) {
        self->End();
        return;
      }
      asio::async_write(self->inner_, asio::buffer(self->up_.data(), n),
                        [self](const asio::error_code& error, size_t) {
                          if (error) {
                            self->End();
                          } else {
                            self->FromClient();
                          }
                        });
    });
  }

  void FromInner() {
    auto self = shared_from_this();
    inner_.async_read_some(asio::buffer(down_), [self](const asio::error_code& ec, size_t n) {
      if (ec) {
        self->End();
        return;
      }
      asio::async_write(self->tls_, asio::buffer(self->down_.data(), n),
                        [self](const asio::error_code& error, size_t) {
                          if (error) {
                            self->End();
                          } else {
                            self->FromInner();
                          }
                        });
    });
  }

  TlsSocket tls_;
  tcp::socket inner_;
  asio::steady_timer timer_;
  const uint16_t inner_port_;
  bool relaying_ = false;
  bool ended_ = false;
  std::array<uint8_t, 64 * 1024> up_{};
  std::array<uint8_t, 64 * 1024> down_{};
};

vexa::server::Credential Make(const char* what, std::optional<vexa::server::Credential> made,
                              const std::string& error) {
  if (!made) throw std::runtime_error(std::string("test certificate ") + what + ": " + error);
  return *made;
}

}  // namespace

// One listener and the relays it made, so that Close ends them all.
class RelayListener : public std::enable_shared_from_this<RelayListener> {
 public:
  RelayListener(asio::io_context& io, asio::ssl::context& context, uint16_t inner_port)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        context_(context),
        inner_port_(inner_port) {}

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void Accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](const asio::error_code& ec, tcp::socket socket) {
      if (ec) return;
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto relay = std::make_shared<Relay>(std::move(socket), self->context_, self->inner_port_);
      self->relays_.push_back(relay);
      relay->Start();
      self->Accept();
    });
  }

  void Close() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : relays_) {
      if (auto relay = weak.lock()) relay->End();
    }
    relays_.clear();
  }

 private:
  tcp::acceptor acceptor_;
  asio::ssl::context& context_;
  const uint16_t inner_port_;
  std::vector<std::weak_ptr<Relay>> relays_;
};

RelayHub::RelayHub(asio::io_context& io) : io_(io) {
  using vexa::server::CertificateRequest;
  std::string error;
  const auto authority = Make(
      "authority",
      vexa::server::MakeAuthority("sockhub test authority", std::chrono::hours(24), &error), error);
  const auto stranger = Make(
      "other authority",
      vexa::server::MakeAuthority("nobody's authority", std::chrono::hours(24), &error), error);
  authority_pem_ = authority.certificate_pem;

  CertificateRequest good;
  good.common_name = "sockhub test server";
  good.dns_names = {"localhost"};
  good.ip_addresses = {"127.0.0.1"};
  CertificateRequest expired = good;
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-1);
  CertificateRequest other_name = good;
  other_name.dns_names = {"other.example"};
  other_name.ip_addresses = {"10.9.8.7"};

  const struct {
    FrontCertificate kind;
    const vexa::server::Credential* issuer;
    const CertificateRequest* request;
  } made[] = {
      {FrontCertificate::kGood, &authority, &good},
      {FrontCertificate::kExpired, &authority, &expired},
      {FrontCertificate::kOtherName, &authority, &other_name},
      {FrontCertificate::kOtherAuthority, &stranger, &good},
  };
  for (const auto& m : made) {
    const auto credential = Make(
        Name(m.kind), vexa::server::IssueServerCertificate(*m.issuer, *m.request, &error), error);
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->use_certificate_chain(asio::buffer(credential.certificate_pem));
    context->use_private_key(asio::buffer(credential.key_pem), asio::ssl::context::pem);
    contexts_[m.kind] = std::move(context);
  }
}

RelayHub::~RelayHub() {
  for (auto& [port, listener] : listeners_) listener->Close();
}

uint16_t RelayHub::Open(FrontCertificate certificate, uint16_t inner_port) {
  try {
    auto listener = std::make_shared<RelayListener>(io_, *contexts_.at(certificate), inner_port);
    listener->Accept();
    const uint16_t port = listener->port();
    listeners_[port] = std::move(listener);
    return port;
  } catch (const std::exception&) {
    return 0;
  }
}

void RelayHub::Close(uint16_t port) {
  const auto it = listeners_.find(port);
  if (it == listeners_.end()) return;
  it->second->Close();
  listeners_.erase(it);
}

}  // namespace sockhub::testing
