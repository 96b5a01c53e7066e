// The transport over TLS beside the transport over plain TCP, in one run,
// over loopback: the round trip of a 40-byte request and its echo, timed to
// the sending thread (polling up to 50 us for the answer, then blocking, as
// in the transport benchmark), and messages one way. Beside both, a raw
// client on a blocking socket with OpenSSL (the same polling), so that what
// TLS itself costs shows apart from what the transport adds to it.
//
// The far end is one piece of code for every column: a thread on a plain
// socket, or on the same socket through OpenSSL, that decodes frames out of
// large reads, checks every payload byte, and echoes at once or counts. Its
// certificate comes from a test authority made at start, which the clients
// trust.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/bench_support.h"
#include "server/admin/certificates.h"
#include "sockhub/frame_codec.h"
#include "sockhub/tcp_client_socket.h"

namespace {

using sockhub::bench::Clock;
using sockhub::bench::ConnectTransport;
using sockhub::bench::kPoll;
using sockhub::bench::Listen;
using sockhub::bench::Pattern;
using sockhub::bench::PayloadIsRight;
using sockhub::bench::RawConnect;
using sockhub::bench::ReportTimes;
using sockhub::bench::RoundTrips;
using sockhub::bench::Service;
using sockhub::bench::SetNoDelay;
using std::chrono::microseconds;

// The test authority and the far end's certificate for 127.0.0.1, and the
// authority in a file for the transport's ca_file.
struct Pki {
  vexa::server::Credential authority;
  vexa::server::Credential server;
  std::string authority_file;
};

const Pki& TestPki() {
  static const Pki* pki = [] {
    std::string error;
    auto authority = vexa::server::MakeAuthority("bench authority", std::chrono::hours(1), &error);
    vexa::server::CertificateRequest request;
    request.common_name = "bench";
    request.ip_addresses = {"127.0.0.1"};
    auto server = authority ? vexa::server::IssueServerCertificate(*authority, request, &error)
                            : std::nullopt;
    if (!server) throw std::runtime_error("certificates: " + error);
    auto* made =
        new Pki{*authority, *server, "/tmp/sockhub-tls-bench-" + std::to_string(getpid()) + ".pem"};
    std::ofstream(made->authority_file) << made->authority.certificate_pem;
    std::atexit([] { std::remove(TestPki().authority_file.c_str()); });
    return made;
  }();
  return *pki;
}

// One end of a connection: a socket, with OpenSSL on it or not. Reads poll
// for up to `poll` before they block; the socket is non-blocking throughout.
class End {
 public:
  End(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) { SetNoDelay(fd_); }
  ~End() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  bool SendAll(const uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n;
      if (ssl_ != nullptr) {
        size_t done = 0;
        n = SSL_write_ex(ssl_, data, size, &done) == 1 ? ssize_t(done) : -1;
        if (n < 0 && SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_WRITE) {
          Wait(POLLOUT);
          continue;
        }
      } else {
        n = send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
          Wait(POLLOUT);
          continue;
        }
      }
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }
  // Some bytes, 0 at the end, -1 on error.
  ssize_t Receive(uint8_t* buffer, size_t size, microseconds poll) {
    const auto until = Clock::now() + poll;
    for (;;) {
      ssize_t n;
      bool again;
      if (ssl_ != nullptr) {
        size_t got = 0;
        if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return ssize_t(got);
        const int code = SSL_get_error(ssl_, 0);
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        again = code == SSL_ERROR_WANT_READ;
        n = -1;
      } else {
        n = recv(fd_, buffer, size, 0);
        again = n < 0 && errno == EAGAIN;
      }
      if (!again) return n;
      if (Clock::now() >= until) Wait(POLLIN);
    }
  }

 private:
  void Wait(short events) {
    pollfd p{fd_, events, 0};
    poll(&p, 1, -1);
  }
  const int fd_;
  SSL* const ssl_;
};

SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(TestPki().server.certificate_pem.data(), -1);
    BIO* key = BIO_new_mem_buf(TestPki().server.key_pem.data(), -1);
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    if (SSL_CTX_use_certificate(c, x) != 1 || SSL_CTX_use_PrivateKey(c, k) != 1) {
      throw std::runtime_error("server certificate");
    }
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    SSL_CTX_set_num_tickets(c, 0);
    return c;
  }();
  return ctx;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(c, TestPki().authority_file.c_str(), nullptr) != 1) {
      throw std::runtime_error("authority");
    }
    return c;
  }();
  return ctx;
}

// A blocking handshake on `fd`, which is then made non-blocking.
SSL* Handshake(int fd, bool server) {
  SSL* ssl = SSL_new(server ? ServerContext() : ClientContext());
  SSL_set_fd(ssl, fd);
  if (!server) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) throw std::runtime_error("handshake");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return ssl;
}

class FarEnd {
 public:
  enum Mode { kCount, kEcho };
  FarEnd(Mode mode, bool tls) : mode_(mode), tls_(tls), listener_(Listen(&port_)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FarEnd() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  uint64_t bad() const { return bad_.load(); }

 private:
  void Run() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    End end(fd, tls_ ? Handshake(fd, true) : nullptr);
    sockhub::FrameDecoder decoder(1 << 20);
    std::vector<uint8_t> buffer(256 * 1024);
    std::vector<uint8_t> echo;
    for (;;) {
      const ssize_t n =
          end.Receive(buffer.data(), buffer.size(), mode_ == kEcho ? kPoll : microseconds(0));
      if (n <= 0) break;
      uint64_t got = 0;
      echo.clear();
      decoder.Feed(buffer.data(), size_t(n),
                   [&](const PacketHeader& h, const uint8_t* p, uint32_t length) {
                     ++got;
                     if (!PayloadIsRight(p, length)) bad_.fetch_add(1);
                     if (mode_ == kEcho) sockhub::AppendFrame(echo, h, p, length);
                     return true;
                   });
      if (!echo.empty()) end.SendAll(echo.data(), echo.size());
      frames_.fetch_add(got, std::memory_order_release);
    }
  }

  const Mode mode_;
  const bool tls_;
  uint16_t port_ = 0;
  const int listener_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bad_{0};
  std::thread thread_;
};

sockhub::TcpClientOptions Options(bool tls) {
  sockhub::TcpClientOptions options;
  options.tls = tls;
  if (tls) options.ca_file = TestPki().authority_file;
  return options;
}

// Arg: 1 for TLS, 0 for plain TCP.
void BM_RoundTripTransport(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  FarEnd far(FarEnd::kEcho, tls);
  Service service;
  sockhub::TcpClientSocket socket(Options(tls));
  ConnectTransport(socket, service, far.port());
  RoundTrips(state, socket, service);
  if (service.bad.load() != 0 || far.bad() != 0) state.SkipWithError("payload bytes arrived wrong");
}

void BM_RoundTripRaw(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  FarEnd far(FarEnd::kEcho, tls);
  const int fd = RawConnect(far.port());
  End end(fd, tls ? Handshake(fd, false) : nullptr);
  if (!tls) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const PacketHeader header{0, 0, 2, 0};
  std::vector<uint8_t> frame;
  std::vector<uint8_t> reply(256);
  std::vector<double> samples;
  uint64_t bad = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    frame.clear();
    sockhub::AppendFrame(frame, header, Pattern(), 40);
    end.SendAll(frame.data(), frame.size());
    size_t got = 0;
    while (got < frame.size()) {
      const auto left = std::max(
          microseconds(0), std::chrono::duration_cast<microseconds>(start + kPoll - Clock::now()));
      const ssize_t n = end.Receive(reply.data() + got, reply.size() - got, left);
      if (n <= 0) break;
      got += size_t(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!PayloadIsRight(reply.data() + sockhub::kFrameHeaderSize, 40)) ++bad;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  ReportTimes(state, samples);
  if (bad != 0) state.SkipWithError("payload bytes arrived wrong");
}

// 1,000 messages of 40 bytes (or 200 of 16,400) one way per iteration.
void BM_OneWayTransport(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const size_t payload = size_t(state.range(1));
  const int64_t batch = payload <= 1024 ? 1000 : 200;
  FarEnd far(FarEnd::kCount, tls);
  Service service;
  sockhub::TcpClientSocket socket(Options(tls));
  ConnectTransport(socket, service, far.port());
  const PacketHeader header{0, 0, 2, 0};
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      if (socket.Send(header, Pattern(), uint32_t(payload)) == sockhub::kSocketOk) ++sent;
    }
    while (far.frames() < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * int64_t(payload + 12));
  if (far.bad() != 0) state.SkipWithError("payload bytes arrived wrong");
}

BENCHMARK(BM_RoundTripTransport)->ArgName("tls")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_RoundTripRaw)->ArgName("tls")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_OneWayTransport)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 40})
    ->Args({1, 40})
    ->Args({0, 16400})
    ->Args({1, 16400})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
