// Transport benchmarks over loopback, each beside competent baselines on
// plain sockets in the same run:
// - one way out: messages sent through the transport, against a raw sender
//   that builds a whole batch of frames into one buffer and sends it with one
//   call, and one that flushes every 4 KiB; and the handover from a sender to
//   a writing thread alone, through the socket's queue and through a
//   single-producer ring;
// - one way in: messages received through the transport, against a raw
//   reader that parses the frames in place out of large reads;
// - round trip: a request and its echo, against a raw client with the same
//   polling policy (poll up to 50 us for the answer, then block), both timed
//   to the thread that sent, as a host would see it;
// - the processor time a receiver spends per message at one message a
//   millisecond (and every 100 us), against a raw reader blocked in recv; and
//   the time an idle connected transport spends.
// The far end is the same code for every column: plain blocking sockets with
// TCP_NODELAY, large reads through the frame decoder, and every payload byte
// checked against the pattern it was sent with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <benchmark/benchmark.h>

#include "bench/transport/bench_support.h"
#include "sockhub/frame_codec.h"
#include "sockhub/send_queue.h"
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

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Reads whatever has come, polling for up to `poll` before it blocks.
ssize_t ReceivePolling(int fd, uint8_t* buffer, size_t size, microseconds poll) {
  if (poll.count() > 0) {
    const auto until = Clock::now() + poll;
    do {
      const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    } while (Clock::now() < until);
  }
  return recv(fd, buffer, size, 0);
}

double ThreadCpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The far end of the one-way-out and round-trip benchmarks: accepts one
// connection and counts its frames, or echoes each at once with one write.
class FarEnd {
 public:
  enum Mode { kCount, kEcho };

  explicit FarEnd(Mode mode) : mode_(mode), listener_(Listen(&port_)) {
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
      const ssize_t n = mode_ == kEcho ? ReceivePolling(fd, buffer.data(), buffer.size(), kPoll)
                                       : recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      uint64_t got = 0;
      decoder.Feed(buffer.data(), size_t(n),
                   [&](const PacketHeader& h, const uint8_t* p, uint32_t length) {
                     ++got;
                     if (!PayloadIsRight(p, length)) bad_.fetch_add(1);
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
  uint16_t port_ = 0;
  const int listener_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bad_{0};
  std::thread thread_;
};

// The far ends here speak plain TCP (TLS has a benchmark of its own).
sockhub::TcpClientOptions Plain() {
  sockhub::TcpClientOptions options;
  options.tls = false;
  return options;
}

// Messages per iteration of the one-way benchmarks: enough to keep the
// pipeline full, and for the large payload well inside the 16 MiB queue.
int64_t BatchFor(size_t payload) {
  return payload <= 1024 ? 1000 : 200;
}

void Finish(benchmark::State& state, int64_t batch, size_t payload, uint64_t bad) {
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * int64_t(payload + 12));
  if (bad != 0) state.SkipWithError("payload bytes arrived wrong");
}

// ---- One way out ----

void BM_OneWayTransport(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  FarEnd far(FarEnd::kCount);
  Service service;
  sockhub::TcpClientSocket socket(Plain());
  ConnectTransport(socket, service, far.port());
  const PacketHeader header{0, 0, 2, 0};
  uint64_t sent = 0;
  double sending = 0;  // seconds spent in Send itself
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int64_t i = 0; i < batch; ++i) {
      // A refused Send would make the wait below endless; count only accepted.
      if (socket.Send(header, Pattern(), uint32_t(payload_size)) == sockhub::kSocketOk) ++sent;
    }
    sending += std::chrono::duration<double>(Clock::now() - start).count();
    far.WaitFor(sent);
  }
  state.counters["send_ns"] = sending * 1e9 / double(state.iterations() * batch);
  Finish(state, batch, payload_size, far.bad());
}

// The raw sender frames each message into one buffer and sends the buffer in
// one call once `flush_at` bytes are in it (0: once the batch is).
void OneWayRaw(benchmark::State& state, size_t flush_at) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  FarEnd far(FarEnd::kCount);
  const int fd = RawConnect(far.port());
  const PacketHeader header{0, 0, 2, 0};
  std::vector<uint8_t> frames;
  uint64_t sent = 0;
  double sending = 0;  // seconds spent framing and sending
  for (auto _ : state) {
    const auto start = Clock::now();
    frames.clear();
    for (int64_t i = 0; i < batch; ++i) {
      sockhub::AppendFrame(frames, header, Pattern(), uint32_t(payload_size));
      if (flush_at != 0 && frames.size() >= flush_at) {
        SendAll(fd, frames.data(), frames.size());
        frames.clear();
      }
    }
    SendAll(fd, frames.data(), frames.size());
    sending += std::chrono::duration<double>(Clock::now() - start).count();
    sent += uint64_t(batch);
    far.WaitFor(sent);
  }
  close(fd);
  state.counters["send_ns"] = sending * 1e9 / double(state.iterations() * batch);
  Finish(state, batch, payload_size, far.bad());
}

void BM_OneWayRawBatch(benchmark::State& state) {
  OneWayRaw(state, 0);
}
void BM_OneWayRawFlush4KiB(benchmark::State& state) {
  OneWayRaw(state, 4096);
}

// ---- One way out: the handover alone ----
//
// Two ways of handing a sender's frames to a writing thread, without the rest
// of the transport (no event loop, no doorbell: the writer polls), each
// driven like BM_OneWayTransport: the socket's own queue (a double buffer
// under a ticket spin lock, swapped by the writer), and a single-producer
// ring (the sender copies a frame in and publishes it with one release store,
// no atomic read-modify-write; the writer writes what is published straight
// out of the ring). They tell how much of the gap to the raw sender the
// handover is, and how much the lock.

// A spinning thread's pause, which leaves the core's other thread its share.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// The writer of both: calls `take` until stopped, which writes to fd whatever
// is waiting and returns whether anything was.
template <typename Take>
class PollingWriter {
 public:
  explicit PollingWriter(Take take) : take_(std::move(take)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (!take_()) CpuRelax();
      }
      while (take_()) {
      }
    });
  }
  ~PollingWriter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  Take take_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_OneWayHandoverQueue(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  FarEnd far(FarEnd::kCount);
  const int fd = RawConnect(far.port());
  sockhub::SendQueue queue(size_t(16) << 20);
  queue.Open();
  sockhub::SendBuffer out;
  size_t written = 0;
  // As the socket does: what was written is cleared (a login among it
  // wiped) before the buffer is filled again.
  auto take = [&] {
    if (!queue.TakeAll(written, &out)) {
      written = 0;
      return false;
    }
    SendAll(fd, out.data(), out.size());
    written = out.size();
    out.ClearWritten();
    return true;
  };
  const PacketHeader header{0, 0, 2, 0};
  uint64_t sent = 0;
  double sending = 0;
  {
    PollingWriter<decltype(take)> writer(take);
    for (auto _ : state) {
      const auto start = Clock::now();
      for (int64_t i = 0; i < batch; ++i) {
        const auto r = queue.Append(header, Pattern(), uint32_t(payload_size));
        if (r == sockhub::SendQueue::kQueued || r == sockhub::SendQueue::kQueuedRing) ++sent;
      }
      sending += std::chrono::duration<double>(Clock::now() - start).count();
      far.WaitFor(sent);
    }
  }
  close(fd);
  state.counters["send_ns"] = sending * 1e9 / double(state.iterations() * batch);
  Finish(state, batch, payload_size, far.bad());
}

// A single-producer, single-consumer byte ring: Append copies a whole frame
// in at the tail and publishes it; the consumer writes from the head.
class FrameRing {
 public:
  static constexpr size_t kSize = size_t(4) << 20;  // a power of two

  // The producer. Waits while the ring lacks room (never, in the benchmark).
  void Append(const PacketHeader& header, const void* payload, uint32_t length) {
    uint8_t head[sockhub::kFrameHeaderSize];
    sockhub::EncodeFrameHeader(header, length, head);
    const size_t frame = sizeof head + length;
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (tail + frame - head_.load(std::memory_order_acquire) > kSize) CpuRelax();
    Copy(tail, head, sizeof head);
    Copy(tail + sizeof head, payload, length);
    tail_.store(tail + frame, std::memory_order_release);
  }

  // The consumer: writes what is published to fd and hands the room back;
  // false if nothing was published. Nothing is wiped: as in the socket, only
  // a login would be, and the benchmark sends none.
  bool WriteTo(int fd) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    if (tail == head) return false;
    const size_t at = size_t(head & (kSize - 1));
    const size_t n = std::min(size_t(tail - head), kSize - at);
    SendAll(fd, bytes_.get() + at, n);
    head_.store(head + n, std::memory_order_release);
    return true;
  }

 private:
  void Copy(uint64_t position, const void* data, size_t n) {
    const size_t at = size_t(position & (kSize - 1));
    const size_t first = std::min(n, kSize - at);
    std::memcpy(bytes_.get() + at, data, first);
    std::memcpy(bytes_.get(), static_cast<const uint8_t*>(data) + first, n - first);
  }

  std::unique_ptr<uint8_t[]> bytes_{new uint8_t[kSize]};
  alignas(64) std::atomic<uint64_t> tail_{0};  // the producer's
  alignas(64) std::atomic<uint64_t> head_{0};  // the consumer's
};

void BM_OneWayHandoverRing(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  FarEnd far(FarEnd::kCount);
  const int fd = RawConnect(far.port());
  FrameRing ring;
  auto take = [&] { return ring.WriteTo(fd); };
  const PacketHeader header{0, 0, 2, 0};
  uint64_t sent = 0;
  double sending = 0;
  {
    PollingWriter<decltype(take)> writer(take);
    for (auto _ : state) {
      const auto start = Clock::now();
      for (int64_t i = 0; i < batch; ++i) {
        ring.Append(header, Pattern(), uint32_t(payload_size));
        ++sent;
      }
      sending += std::chrono::duration<double>(Clock::now() - start).count();
      far.WaitFor(sent);
    }
  }
  close(fd);
  state.counters["send_ns"] = sending * 1e9 / double(state.iterations() * batch);
  Finish(state, batch, payload_size, far.bad());
}

// ---- One way in ----

// The sending side of the one-way-in and processor benchmarks: a listener the
// receiver connects to, written by the benchmark's own thread.
struct Source {
  Source() : listener(Listen(&port)) {}
  ~Source() {
    if (fd >= 0) close(fd);
    close(listener);
  }
  void Accept() {
    fd = accept(listener, nullptr, nullptr);
    SetNoDelay(fd);
  }
  uint16_t port = 0;
  int listener;
  int fd = -1;
};

std::vector<uint8_t> FramesOf(int64_t count, size_t payload) {
  std::vector<uint8_t> frames;
  for (int64_t i = 0; i < count; ++i) {
    sockhub::AppendFrame(frames, PacketHeader{0, 0, 2, 0}, Pattern(), uint32_t(payload));
  }
  return frames;
}

// The raw reader: blocking large reads, frames parsed in place and checked.
class RawReader {
 public:
  explicit RawReader(uint16_t port) : fd_(RawConnect(port)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RawReader() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint64_t received() const { return received_.load(std::memory_order_acquire); }
  uint64_t bad() const { return bad_.load(); }
  // The clock of its processor time.
  clockid_t cpu_clock() {
    clockid_t clock;
    pthread_getcpuclockid(thread_.native_handle(), &clock);
    return clock;
  }

 private:
  void Run() {
    sockhub::FrameDecoder decoder(1 << 20);
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      uint64_t got = 0;
      decoder.Feed(buffer.data(), size_t(n),
                   [&](const PacketHeader&, const uint8_t* p, uint32_t length) {
                     ++got;
                     if (!PayloadIsRight(p, length)) bad_.fetch_add(1);
                     return true;
                   });
      received_.fetch_add(got, std::memory_order_release);
    }
  }

  const int fd_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> bad_{0};
  std::thread thread_;
};

template <typename Received>
void WaitForCount(const Received& received, uint64_t count) {
  while (received() < count) std::this_thread::yield();
}

void BM_OneWayInTransport(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  const std::vector<uint8_t> frames = FramesOf(batch, payload_size);
  Source source;
  Service service;
  sockhub::TcpClientSocket socket(Plain());
  ConnectTransport(socket, service, source.port);
  source.Accept();
  uint64_t sent = 0;
  for (auto _ : state) {
    SendAll(source.fd, frames.data(), frames.size());
    sent += uint64_t(batch);
    WaitForCount([&] { return service.received.load(std::memory_order_acquire); }, sent);
  }
  Finish(state, batch, payload_size, service.bad.load());
}

void BM_OneWayInRaw(benchmark::State& state) {
  const size_t payload_size = size_t(state.range(0));
  const int64_t batch = BatchFor(payload_size);
  const std::vector<uint8_t> frames = FramesOf(batch, payload_size);
  Source source;
  RawReader reader(source.port);
  source.Accept();
  uint64_t sent = 0;
  for (auto _ : state) {
    SendAll(source.fd, frames.data(), frames.size());
    sent += uint64_t(batch);
    WaitForCount([&] { return reader.received(); }, sent);
  }
  Finish(state, batch, payload_size, reader.bad());
}

// ---- Round trip ----

// From Send until the sending thread sees the echo: it polls for up to kPoll,
// then sleeps until OnReceive wakes it.
void BM_RoundTripTransport(benchmark::State& state) {
  FarEnd far(FarEnd::kEcho);
  Service service;
  sockhub::TcpClientSocket socket(Plain());
  ConnectTransport(socket, service, far.port());
  RoundTrips(state, socket, service);
  if (service.bad.load() != 0) state.SkipWithError("payload bytes arrived wrong");
}

// From send until recv has the whole echo, polling for up to kPoll first.
void BM_RoundTripRaw(benchmark::State& state) {
  FarEnd far(FarEnd::kEcho);
  const int fd = RawConnect(far.port());
  const PacketHeader header{0, 0, 2, 0};
  std::vector<uint8_t> frame;
  std::vector<uint8_t> reply(256);
  std::vector<double> samples;
  uint64_t bad = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    frame.clear();
    sockhub::AppendFrame(frame, header, Pattern(), 40);
    SendAll(fd, frame.data(), frame.size());
    size_t got = 0;
    while (got < frame.size()) {
      const auto left = std::max(
          microseconds(0), std::chrono::duration_cast<microseconds>(start + kPoll - Clock::now()));
      const ssize_t n = ReceivePolling(fd, reply.data() + got, reply.size() - got, left);
      if (n <= 0) break;
      got += size_t(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!PayloadIsRight(reply.data() + sockhub::kFrameHeaderSize, 40)) ++bad;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  close(fd);
  ReportTimes(state, samples);
  if (bad != 0) state.SkipWithError("payload bytes arrived wrong");
}

// ---- Processor time of a receiver ----

// Sends `count` 40-byte messages, one every `period`, on the clock.
void SendPaced(int fd, int64_t count, microseconds period) {
  const std::vector<uint8_t> frame = FramesOf(1, 40);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int64_t i = 0; i < count; ++i) {
    next.tv_nsec += long(period.count()) * 1000;
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    SendAll(fd, frame.data(), frame.size());
  }
}

void ReportCpu(benchmark::State& state, double cpu_seconds, int64_t messages, double elapsed) {
  state.counters["cpu_us_per_msg"] = cpu_seconds * 1e6 / double(messages);
  state.counters["core_pct"] = 100.0 * cpu_seconds / elapsed;
}

// Messages per run at a period: about half a second of them.
int64_t PacedCount(microseconds period) {
  return std::max<int64_t>(100, 500000 / period.count());
}

// Sends `count` messages paced at `period` to a receiver whose thread's
// processor clock is `clock`, and reports that thread's time per message.
template <typename Received>
void MeasurePaced(benchmark::State& state, int fd, microseconds period, clockid_t clock,
                  const Received& received) {
  const int64_t count = PacedCount(period);
  for (auto _ : state) {
    const uint64_t before = received();
    const double cpu0 = ThreadCpuSeconds(clock);
    const auto start = Clock::now();
    SendPaced(fd, count, period);
    WaitForCount(received, before + uint64_t(count));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ReportCpu(state, ThreadCpuSeconds(clock) - cpu0, count, elapsed);
  }
}

void BM_ReceiverCpuTransport(benchmark::State& state) {
  Source source;
  Service service;
  sockhub::TcpClientSocket socket(Plain());
  ConnectTransport(socket, service, source.port);
  source.Accept();
  clockid_t io_clock;
  pthread_getcpuclockid(service.io_thread, &io_clock);
  MeasurePaced(state, source.fd, microseconds(state.range(0)), io_clock,
               [&] { return service.received.load(); });
  if (service.bad.load() != 0) state.SkipWithError("payload bytes arrived wrong");
}

void BM_ReceiverCpuRaw(benchmark::State& state) {
  Source source;
  RawReader reader(source.port);
  source.Accept();
  MeasurePaced(state, source.fd, microseconds(state.range(0)), reader.cpu_clock(),
               [&] { return reader.received(); });
  if (reader.bad() != 0) state.SkipWithError("payload bytes arrived wrong");
}

// A connected transport with nothing to do, for one second.
void BM_IdleConnectedTransportCpu(benchmark::State& state) {
  Source source;
  Service service;
  sockhub::TcpClientSocket socket(Plain());
  ConnectTransport(socket, service, source.port);
  source.Accept();
  clockid_t io_clock;
  pthread_getcpuclockid(service.io_thread, &io_clock);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the connect's polling
  for (auto _ : state) {
    const double cpu0 = ThreadCpuSeconds(io_clock);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["cpu_us_per_s"] = (ThreadCpuSeconds(io_clock) - cpu0) * 1e6;
  }
}

BENCHMARK(BM_OneWayTransport)->Arg(40)->Arg(16400)->UseRealTime();
BENCHMARK(BM_OneWayHandoverQueue)->Arg(40)->UseRealTime();
BENCHMARK(BM_OneWayHandoverRing)->Arg(40)->UseRealTime();
BENCHMARK(BM_OneWayRawBatch)->Arg(40)->Arg(16400)->UseRealTime();
BENCHMARK(BM_OneWayRawFlush4KiB)->Arg(40)->UseRealTime();
BENCHMARK(BM_OneWayInTransport)->Arg(40)->Arg(16400)->UseRealTime();
BENCHMARK(BM_OneWayInRaw)->Arg(40)->Arg(16400)->UseRealTime();
BENCHMARK(BM_RoundTripTransport)->UseManualTime();
BENCHMARK(BM_RoundTripRaw)->UseManualTime();
// Periods in microseconds: one message a millisecond, and ten.
BENCHMARK(BM_ReceiverCpuTransport)->Arg(1000)->Arg(100)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReceiverCpuRaw)->Arg(1000)->Arg(100)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleConnectedTransportCpu)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
