// What the transport's benchmarks share: the payload pattern every far end
// checks, plain loopback sockets for the far ends and the raw clients, the
// transport's user that counts and wakes, connecting it, and the round trip
// as a host's sending thread sees it.
#ifndef VEXA_BENCH_TRANSPORT_BENCH_SUPPORT_H_
#define VEXA_BENCH_TRANSPORT_BENCH_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sockhub/tcp_client_socket.h"
#include "wire/limits.h"

namespace sockhub::bench {

using Clock = std::chrono::steady_clock;
inline constexpr uint32_t kLoopback = 0x7F000001;
// The polling policy of the round trip, for the raw clients and the far ends.
inline constexpr std::chrono::microseconds kPoll{50};

// Byte i of every payload; the far ends check every byte against it.
inline const uint8_t* Pattern() {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> p(size_t(1) << 20);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + 1);
    return p;
  }();
  return pattern.data();
}

inline bool PayloadIsRight(const uint8_t* payload, uint32_t length) {
  return std::memcmp(payload, Pattern(), length) == 0;
}

inline void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening socket on a free loopback port, which it stores in `port`.
inline int Listen(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(kLoopback);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A blocking socket connected to the loopback port, with TCP_NODELAY.
inline int RawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(kLoopback);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  SetNoDelay(fd);
  return fd;
}

// The transport's user: counts what arrives, checks it, and wakes a waiting
// thread if one is blocked.
struct Service final : Trelm::TcpClientServiceInterface {
  int32_t OnConnect(int32_t state) override {
    io_thread = pthread_self();
    state_.store(state);
    return 0;
  }
  int32_t OnDisconnect(uint32_t) override { return 0; }
  int32_t OnReceive(const PacketHeader*, const void* payload, uint32_t length) override {
    if (!PayloadIsRight(static_cast<const uint8_t*>(payload), length)) bad.fetch_add(1);
    received.fetch_add(1, std::memory_order_release);
    if (waiter_may_sleep.load(std::memory_order_acquire)) received.notify_one();
    return 0;
  }
  std::atomic<int32_t> state_{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> bad{0};
  std::atomic<bool> waiter_may_sleep{false};
  pthread_t io_thread{};
};

inline void ConnectTransport(TcpClientSocket& socket, Service& service, uint16_t port) {
  TcpServiceRegistration registration{&service, vexa::wire::kMaxPayload, 1};
  socket.RegisterService(&registration);
  socket.Connect(kLoopback, port);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (service.state_.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
  if (service.state_.load() != 2) throw std::runtime_error("transport did not connect");
}

inline void ReportTimes(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  double sum = 0;
  for (double s : samples_us) sum += s;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
  state.counters["p90_us"] = samples_us[samples_us.size() * 9 / 10];
  state.counters["mean_us"] = sum / double(samples_us.size());
}

// From Send until the sending thread sees the echo of a 40-byte message: it
// polls for up to kPoll, then sleeps until OnReceive wakes it. One sample an
// iteration, reported as the iteration's time and in the counters.
inline void RoundTrips(benchmark::State& state, TcpClientSocket& socket, Service& service) {
  const PacketHeader header{0, 0, 2, 0};
  std::vector<double> samples;
  uint64_t expected = service.received.load() + 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    socket.Send(header, Pattern(), 40);
    const auto until = start + kPoll;
    while (service.received.load(std::memory_order_acquire) < expected && Clock::now() < until) {
    }
    if (service.received.load(std::memory_order_acquire) < expected) {
      service.waiter_may_sleep.store(true);
      for (uint64_t seen; (seen = service.received.load(std::memory_order_acquire)) < expected;) {
        service.received.wait(seen);
      }
      service.waiter_may_sleep.store(false);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ++expected;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  ReportTimes(state, samples);
}

}  // namespace sockhub::bench

#endif  // VEXA_BENCH_TRANSPORT_BENCH_SUPPORT_H_
