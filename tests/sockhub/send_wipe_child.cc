// A host of the transport that sends one login frame and then looks for its
// password in its own memory: argv is [MODE] PORT, the password masked (see
// tests/support/memory_scan.h) and, for TLS, the authority to trust. It logs
// in, waits for the peer's answer, sends one more frame (the send buffers
// have been through a write and a refill then), waits for the answer to that,
// and scans. Exit 0: no copy anywhere; 1: copies, each named on standard
// error; 2 and up: it did not get that far.
//
// MODE --login-then-large or --large-then-login: the login goes out in one
// write with a frame of 100,000 bytes, in that order. The host first sends a
// small frame and holds the transport's I/O thread in the callback for its
// answer while it queues the two, so that both land in one buffer: behind
// the login, the large frame makes that buffer grow (its old block, login
// and all, is freed); in front of it, the login lies deep in a large write.
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/sockhub/transport_settings.h"
#include "tests/support/memory_scan.h"
#include "transport/sockhub.h"
#include "wire/limits.h"

namespace {

struct Service final : Trelm::TcpClientServiceInterface {
  int32_t OnConnect(int32_t state) override {
    state_ = state;
    return 0;
  }
  int32_t OnDisconnect(uint32_t) override { return 0; }
  int32_t OnReceive(const PacketHeader*, const void*, uint32_t) override {
    if (hold_next_.exchange(false)) {
      held_ = true;
      for (int i = 0; i < 10000 && !release_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ++answers_;
    return 0;
  }
  std::atomic<int32_t> state_{0};
  std::atomic<int> answers_{0};
  // The next answer's callback holds the I/O thread until release_.
  std::atomic<bool> hold_next_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
};

bool WaitFor(const std::atomic<int>& value, int wanted) {
  for (int i = 0; i < 10000 && value.load() < wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return value.load() >= wanted;
}

bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag.load();
}

}  // namespace

int main(int argc, char** argv) {
  enum { kAlone, kLoginThenLarge, kLargeThenLogin } mode = kAlone;
  if (argc > 1 && std::string(argv[1]) == "--login-then-large") mode = kLoginThenLarge;
  if (argc > 1 && std::string(argv[1]) == "--large-then-login") mode = kLargeThenLogin;
  if (mode != kAlone) {
    --argc;
    ++argv;
  }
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
  TcpServiceRegistration registration{&service, vexa::wire::kMaxPayload, 1};
  socket->RegisterService(&registration);
  socket->Connect(0x7F000001, port);
  for (int i = 0; i < 10000 && service.state_.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (service.state_.load() != 2) return 4;

  const PacketHeader chat{0, 0, 2, 0};
  const std::vector<uint8_t> large(100000, 'x');
  int answers = 0;
  if (mode != kAlone) {
    service.hold_next_ = true;
    const uint8_t hello[40] = {};
    if (socket->Send(chat, hello, sizeof(hello)) != 0) return 8;
    if (!WaitFor(service.held_)) return 9;
    ++answers;
  }

  // The login block: user id, the password in a 64-byte field, version.
  uint8_t login[72] = {7, 0, 0, 0};
  vexa::testing::UnmaskSecret(masked, login + 4);
  login[68] = 1;
  const PacketHeader account_login{0, 0, 0, 1};
  int32_t sent = 0;
  if (mode == kLargeThenLogin) sent |= socket->Send(chat, large.data(), uint32_t(large.size()));
  sent |= socket->Send(account_login, login, sizeof(login));
  explicit_bzero(login, sizeof(login));  // the host's own copy
  if (mode == kLoginThenLarge) sent |= socket->Send(chat, large.data(), uint32_t(large.size()));
  service.release_ = true;
  if (sent != 0 || !WaitFor(service.answers_, ++answers)) return 5;
  const uint8_t after[40] = {};
  if (socket->Send(chat, after, sizeof(after)) != 0) return 6;
  if (!WaitFor(service.answers_, ++answers)) return 7;

  const std::vector<std::string> copies = vexa::testing::FindSecretInMemory(masked);
  for (const std::string& where : copies)
    std::fprintf(stderr, "password found at %s\n", where.c_str());
  return copies.empty() ? 0 : 1;
}
