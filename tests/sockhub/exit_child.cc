// A host that leaves its socket alive and returns from main, as the client
// does. Its test passes when it exits with 0 within the test's time limit:
// the transport's I/O thread must neither keep the process alive nor crash
// the exit. The mode names the state the socket is left in; the second
// argument, "tls" or "plain", how the connection runs. A state the child
// cannot reach (no connection, no message received) is an exit code of its
// own, never 0.
//
// The modes that return at once after making the socket ("unconnected",
// "connecting") are the ones that catch, under Wine, a thread of the loop
// still starting when the process ends (see sockhub/io_thread.h): run in a
// loop beside a busy machine they crashed about 3 runs in 100 before the
// socket waited for its threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "sockhub/frame_codec.h"
#include "tests/sockhub/tls_fronts.h"
#include "tests/sockhub/transport_settings.h"
#include "transport/sockhub.h"
#include "wire/limits.h"

namespace {

using sockhub::testing::FrontCertificate;
using sockhub::testing::TlsFronts;
using sockhub::testing::TrustLine;
using sockhub::testing::UseTransportSettings;

struct Service final : Trelm::TcpClientServiceInterface {
  int32_t OnConnect(int32_t state) override {
    state_ = state;
    return 0;
  }
  int32_t OnDisconnect(uint32_t) override { return 0; }
  int32_t OnReceive(const PacketHeader* header, const void* payload, uint32_t length) override {
    ++received_;
    if (slow_) std::this_thread::sleep_for(std::chrono::seconds(3));
    // Keeps the socket's sending side busy while the process goes down.
    socket_->Send(*header, payload, length);
    return 0;
  }
  std::atomic<int32_t> state_{0};
  std::atomic<int> received_{0};
  bool slow_ = false;
  TcpClientSocketInterface* socket_ = nullptr;
};

// Reachable until the end, like the client object that owns the real service.
Service* service = nullptr;

// Waits up to 30 s, a bound well inside the test's, for `done` to hold.
template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "idle";
  // "tls": the peer is behind a TLS front, which the transport's settings
  // trust; "plain": tls = off.
  const bool tls = argc > 2 && std::strcmp(argv[2], "tls") == 0;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  uint16_t port = acceptor.local_endpoint().port();
  if (tls) {
    port = TlsFronts::Get().Open(FrontCertificate::kGood, port);
    UseTransportSettings(TrustLine(TlsFronts::Get().authority_file()));
  } else {
    UseTransportSettings("tls = off\n");
  }

  service = new Service;
  service->slow_ = std::strcmp(mode, "slow-callback") == 0;
  service->socket_ = TcpSocketFactory()->CreateSocket(1);
  if (service->socket_ == nullptr) return 2;
  TcpServiceRegistration registration{service, vexa::wire::kMaxPayload, 1};
  service->socket_->RegisterService(&registration);
  if (std::strcmp(mode, "unconnected") == 0) return 0;

  service->socket_->Connect(0x7F000001, port);
  if (std::strcmp(mode, "connecting") == 0) return 0;

  asio::ip::tcp::socket peer = acceptor.accept();
  if (!WaitFor([] { return service->state_.load() == 2; })) return 3;
  if (std::strcmp(mode, "idle") == 0) return 0;

  // busy and slow-callback: frames keep arriving as main returns; the peer's
  // end closes with it.
  std::vector<uint8_t> frames;
  const std::vector<uint8_t> payload(1000, 0x42);
  for (int i = 0; i < 500; ++i) {
    sockhub::AppendFrame(frames, PacketHeader{0, 0, 2, 0}, payload.data(),
                         uint32_t(payload.size()));
  }
  asio::write(peer, asio::buffer(frames));
  // Returns while the callbacks run: with the first one inside, and in
  // slow-callback mode held there.
  if (!WaitFor([] { return service->received_.load() > 0; })) return 4;
  return 0;
}
