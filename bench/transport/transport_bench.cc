// Transport benchmarks over loopback: one-way message rate for small and large
// payloads, and the round trip of a small message, each beside a baseline of
// plain blocking sockets that frames its messages the same way.
//
// The far end is the same for both: a thread on plain blocking sockets that
// reads with large reads and the transport's decoder, and either counts the
// frames or echoes each one back with one write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sockhub/frame_codec.h"
#include "sockhub/tcp_client_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// The far end: listens on 127.0.0.1, accepts one connection, then counts or
// echoes frames until the connection ends.
class Peer {
 public:
  enum Mode { kCount, kEcho };

  explicit Peer(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  uint16_t port() const { return port_; }
  uint64_t frames() const { return frames_.load(std::memory_order_acquire); }

  // Waits (spinning) until `count` frames have arrived in all.
  void WaitFor(uint64_t count) const {
    while (frames() < count) std::this_thread::yield();
  }

 private:
  void Run() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SetNoDelay(fd);
    sockhub::FrameDecoder decoder(1 << 20);
    std::vector<uint8_t> buffer(256 * 1024);
    std::vector<uint8_t> echo;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      uint64_t got = 0;
      decoder.Feed(buffer.data(), size_t(n),
                   [&](const PacketHeader& h, const uint8_t* p, uint32_t length) {
                     ++got;
                     if (mode_ == kEcho) {
                       echo.clear();
                       sockhub::AppendFrame(echo, h, p, length);
                       SendAll(fd, echo.data(), echo.size());
                     }
                     return true;
                   });
      frames_.fetch_add(got, std::memory_order_release);
    }
    close(fd);
  }

  const Mode mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// The baseline's client: a blocking socket, one write per message.
int RawConnect(uint16_t port) {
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

// The transport's user in the benchmarks: counts what arrives and notes when.
struct Service final : Trelm::TcpClientServiceInterface {
  int32_t OnConnect(int32_t state) override {
    state_.store(state);
    return 0;
  }
  int32_t OnDisconnect(uint32_t) override { return 0; }
  int32_t OnReceive(const PacketHeader*, const void*, uint32_t) override {
    last_receive_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    received_.fetch_add(1, std::memory_order_release);
    if (wake_) received_.notify_one();
    return 0;
  }
  std::atomic<int32_t> state_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<Clock::rep> last_receive_{0};
  bool wake_ = false;  // notify a thread blocked on received_
};

void ConnectTransport(sockhub::TcpClientSocket& socket, Service& service, uint16_t port) {
  TcpServiceRegistration registration{&service, 102400, 1};
  socket.RegisterService(&registration);
  socket.Connect(kLoopback, port);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (service.state_.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
  if (service.state_.load() != 2) throw std::runtime_error("transport did not connect");
}

// Messages per iteration of the one-way benchmarks: enough to keep the
// pipeline full, and for the large payload well inside the 16 MiB queue.
int64_t BatchFor(size_t payload) {
  return payload <= 1024 ? 1000 : 200;
}

void BM_OneWayTransport(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  Peer peer(Peer::kCount);
  Service service;
  sockhub::TcpClientSocket socket;
  ConnectTransport(socket, service, peer.port());
  const std::vector<uint8_t> payload(payload_size, 0x61);
  const PacketHeader header{0, 0, 2, 0};
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      // A refused Send would make the wait below endless; count only accepted.
      if (socket.Send(header, payload.data(), uint32_t(payload.size())) == sockhub::kSocketOk) {
        ++sent;
      }
    }
    peer.WaitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * int64_t(payload_size + 12));
}

void BM_OneWayRaw(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  Peer peer(Peer::kCount);
  const int fd = RawConnect(peer.port());
  const std::vector<uint8_t> payload(payload_size, 0x61);
  const PacketHeader header{0, 0, 2, 0};
  std::vector<uint8_t> frame;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      // Framed and copied per message, as a caller's buffer would be.
      frame.clear();
      sockhub::AppendFrame(frame, header, payload.data(), uint32_t(payload.size()));
      SendAll(fd, frame.data(), frame.size());
      ++sent;
    }
    peer.WaitFor(sent);
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * int64_t(payload_size + 12));
}

void ReportMedian(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::nth_element(samples_us.begin(), samples_us.begin() + samples_us.size() / 2,
                   samples_us.end());
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
}

// Time from Send until OnReceive is called with the echo.
void BM_RoundTripTransport(benchmark::State& state) {
  Peer peer(Peer::kEcho);
  Service service;
  sockhub::TcpClientSocket socket;
  service.wake_ = true;
  ConnectTransport(socket, service, peer.port());
  const std::vector<uint8_t> payload(40, 0x62);
  const PacketHeader header{0, 0, 2, 0};
  std::vector<double> samples;
  uint64_t expected = 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    socket.Send(header, payload.data(), uint32_t(payload.size()));
    // Blocking rather than spinning leaves the processor to the threads that
    // carry the message, as the blocking baseline does.
    for (uint64_t seen; (seen = service.received_.load(std::memory_order_acquire)) < expected;) {
      service.received_.wait(seen);
    }
    ++expected;
    const Clock::time_point end{Clock::duration(service.last_receive_.load())};
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  ReportMedian(state, samples);
}

// Time from send until recv has the whole echo, on one blocking socket.
void BM_RoundTripRaw(benchmark::State& state) {
  Peer peer(Peer::kEcho);
  const int fd = RawConnect(peer.port());
  const std::vector<uint8_t> payload(40, 0x62);
  const PacketHeader header{0, 0, 2, 0};
  std::vector<uint8_t> frame;
  std::vector<uint8_t> reply(256);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    frame.clear();
    sockhub::AppendFrame(frame, header, payload.data(), uint32_t(payload.size()));
    SendAll(fd, frame.data(), frame.size());
    size_t got = 0;
    while (got < frame.size()) {
      const ssize_t n = recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  close(fd);
  ReportMedian(state, samples);
}

BENCHMARK(BM_OneWayTransport)->Arg(40)->Arg(16400)->UseRealTime();
BENCHMARK(BM_OneWayRaw)->Arg(40)->Arg(16400)->UseRealTime();
BENCHMARK(BM_RoundTripTransport)->UseManualTime();

BENCHMARK(BM_RoundTripRaw)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
