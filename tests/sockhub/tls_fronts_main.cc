// sockhub_tls_fronts: the TLS fronts for a Windows test program under Wine,
// which has no OpenSSL of its own. Started by the test with
// `--control PORT`, it connects to 127.0.0.1:PORT, sends
//   authority LENGTH\n<LENGTH bytes of PEM>
// and then answers one command a line:
//   open CERTIFICATE INNER_PORT   ->  port N     (0 on failure)
//   close PORT                    ->  closed
// It ends when the control connection ends (the test is over, or died), or
// after an hour at the latest.
#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>

#include "tests/sockhub/tls_relay.h"

namespace {

using namespace sockhub::testing;
using asio::ip::tcp;

bool ParseCertificate(const std::string& name, FrontCertificate* out) {
  for (FrontCertificate c : {FrontCertificate::kGood, FrontCertificate::kExpired,
                             FrontCertificate::kOtherName, FrontCertificate::kOtherAuthority}) {
    if (name == Name(c)) {
      *out = c;
      return true;
    }
  }
  return false;
}

class Control {
 public:
  Control(asio::io_context& io, RelayHub& hub) : io_(io), hub_(hub), socket_(io) {}

  bool Start(uint16_t port) {
    asio::error_code ec;
    socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return false;
    const std::string& pem = hub_.authority_pem();
    Send("authority " + std::to_string(pem.size()) + "\n" + pem);
    Next();
    return true;
  }

 private:
  void Send(const std::string& text) {
    asio::error_code ignored;
    asio::write(socket_, asio::buffer(text), ignored);
  }

  void Next() {
    asio::async_read_until(socket_, input_, '\n', [this](const asio::error_code& ec, size_t) {
      if (ec) {
        io_.stop();  // the test is gone
        return;
      }
      std::istream in(&input_);
      std::string line;
      std::getline(in, line);
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "open") {
        std::string name;
        unsigned inner = 0;
        FrontCertificate certificate;
        words >> name >> inner;
        const uint16_t port = ParseCertificate(name, &certificate) && inner > 0 && inner < 65536
                                  ? hub_.Open(certificate, uint16_t(inner))
                                  : 0;
        Send("port " + std::to_string(port) + "\n");
      } else if (verb == "close") {
        unsigned port = 0;
        words >> port;
        hub_.Close(uint16_t(port));
        Send("closed\n");
      } else {
        Send("error\n");
      }
      Next();
    });
  }

  asio::io_context& io_;
  RelayHub& hub_;
  tcp::socket socket_;
  asio::streambuf input_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--control") {
    std::fprintf(stderr, "usage: sockhub_tls_fronts --control PORT\n");
    return 2;
  }
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port <= 0 || port > 65535) return 2;
  try {
    asio::io_context io;
    RelayHub hub(io);
    Control control(io, hub);
    if (!control.Start(uint16_t(port))) {
      std::fprintf(stderr, "sockhub_tls_fronts: no test at port %ld\n", port);
      return 1;
    }
    asio::steady_timer limit(io, std::chrono::hours(1));
    limit.async_wait([&io](const asio::error_code& ec) {
      if (!ec) io.stop();
    });
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sockhub_tls_fronts: %s\n", e.what());
    return 1;
  }
  return 0;
}
