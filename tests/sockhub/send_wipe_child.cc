// A host of the transport that sends one login frame and then looks for its
// password in its own memory: argv is PORT, the password masked (see
// tests/support/memory_scan.h) and, for TLS, the authority to trust. It logs
// in, waits for the peer's answer, sends one more frame (the send buffers
// have been through a write and a refill then), waits for the answer to that,
// and scans. Exit 0: no copy anywhere; 1: copies, each named on standard
// error; 2 and up: it did not get that far.
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/sockhub/transport_settings.h"
#include "tests/support/memory_scan.h"
#include "transport/sockhub.h"

namespace {

struct Service final : Trelm::TcpClientServiceInterface {
  int32_t OnConnect(int32_t state) override {
    state_ = state;
    return 0;
  }
  int32_t OnDisconnect(uint32_t) override { return 0; }
  int32_t OnReceive(const PacketHeader*, const void*, uint32_t) override {
    ++answers_;
    return 0;
  }
  std::atomic<int32_t> state_{0};
  std::atomic<int> answers_{0};
};

bool WaitFor(const std::atomic<int>& value, int wanted) {
  for (int i = 0; i < 10000 && value.load() < wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return value.load() >= wanted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string masked = argv[2];
  if (argc > 3) {
    sockhub::testing::UseTransportSettings(sockhub::testing::TrustLine(argv[3]));
  } else {
    sockhub::testing::UseTransportSettings("tls = off\n");
  }

  static Service service;
  TcpClientSocketInterface* socket = TcpSocketFactory()->CreateSocket(1);
  if (socket == nullptr) return 3;
  TcpServiceRegistration registration{&service, 102400, 1};
  socket->RegisterService(&registration);
  socket->Connect(0x7F000001, port);
  for (int i = 0; i < 10000 && service.state_.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (service.state_.load() != 2) return 4;

  // The login block: user id, the password in a 64-byte field, version.
  uint8_t login[72] = {7, 0, 0, 0};
  vexa::testing::UnmaskSecret(masked, login + 4);
  login[68] = 1;
  const int32_t sent = socket->Send(PacketHeader{0, 0, 1, 1}, login, sizeof(login));
  explicit_bzero(login, sizeof(login));  // the host's own copy
  if (sent != 0 || !WaitFor(service.answers_, 1)) return 5;
  const uint8_t after[40] = {};
  if (socket->Send(PacketHeader{0, 0, 2, 0}, after, sizeof(after)) != 0) return 6;
  if (!WaitFor(service.answers_, 2)) return 7;

  const std::vector<std::string> copies = vexa::testing::FindSecretInMemory(masked);
  for (const std::string& where : copies)
    std::fprintf(stderr, "password found at %s\n", where.c_str());
  return copies.empty() ? 0 : 1;
}
