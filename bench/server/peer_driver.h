// The chatting half of a benchmark client, whatever protocol carries it: a
// stream of messages to one peer with a bounded window of unanswered ones,
// round trips one at a time, and the answers to the peer's own requests.
//
// The protocol side calls Send through the function it gives, and reports
// every received chat text with OnText, from whatever thread its callbacks
// run on; the commands (Stream, RoundTrips) come from the main thread, which
// then waits with WaitDone. Sends after the first one of a command are made
// from OnText, on the protocol's thread, so no thread has to wake up for a
// message to go out. One mutex guards everything; it is held while Send runs.
#ifndef VEXA_BENCH_SERVER_PEER_DRIVER_H_
#define VEXA_BENCH_SERVER_PEER_DRIVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/server/bench_util.h"
#include "bench/server/chat_text.h"

namespace vexa::bench {

class PeerDriver {
 public:
  // send(kind, seq) sends one chat text to the peer; false when it failed.
  explicit PeerDriver(std::function<bool(char, uint32_t)> send) : send_(std::move(send)) {}

  struct StreamResult {
    int64_t start_ns = 0;
    int64_t end_ns = 0;  // when the answer to the last message came
    bool failed = false;
  };
  struct Stats {
    uint64_t received = 0;  // stream messages (d and e) from the peer
    uint64_t answered = 0;  // answers sent
    uint64_t bad = 0;       // texts that were none of ours
    int64_t first_ns = 0;
    int64_t last_ns = 0;
  };

  // Starts a stream of `total` messages with at most `window` unanswered.
  void StartStream(uint32_t total, uint32_t window) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = Mode::kStream;
    done_ = false;
    total_ = total;
    window_ = window == 0 ? 1 : window;
    sent_ = 0;
    acked_ = 0;
    stream_ = StreamResult{};
    stream_.start_ns = NowNs();
    if (total_ == 0) {
      Finish();
      return;
    }
    FillWindowLocked();
  }

  // Starts `count` round trips, one at a time.
  void StartRoundTrips(uint32_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = Mode::kRoundTrip;
    done_ = false;
    total_ = count;
    sent_ = 0;
    samples_.clear();
    samples_.reserve(count);
    if (count == 0) {
      Finish();
      return;
    }
    SendProbeLocked();
  }

  // Waits up to `timeout` for the command to end; false if it has not.
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  StreamResult stream() {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_;
  }
  std::vector<int64_t> samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  Stats stats() {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
  }

  // A chat text from the peer.
  void OnText(const char* text, size_t length) {
    const int64_t now = NowNs();
    char kind = 0;
    uint32_t seq = 0;
    std::lock_guard<std::mutex> lock(mu_);
    if (!ParseChatText(text, length, &kind, &seq)) {
      ++stats_.bad;
      return;
    }
    if (kind == kReply) {
      OnReplyLocked(seq, now);
      return;
    }
    if (stats_.received == 0) stats_.first_ns = now;
    stats_.last_ns = now;
    ++stats_.received;
    if (kind == kEcho) {
      ++stats_.answered;
      send_(kReply, seq);
    }
  }

 private:
  enum class Mode { kIdle, kStream, kRoundTrip };

  void FillWindowLocked() {
    while (sent_ < total_ && sent_ - acked_ < window_) {
      const uint32_t seq = sent_++;
      if (!send_(AsksForAnswer(seq, total_, window_) ? kEcho : kData, seq)) {
        stream_.failed = true;
        Finish();
        return;
      }
    }
  }

  void SendProbeLocked() {
    probe_sent_ns_ = NowNs();
    if (!send_(kEcho, sent_++)) Finish();
  }

  void OnReplyLocked(uint32_t seq, int64_t now) {
    if (done_) return;
    if (mode_ == Mode::kStream) {
      if (seq + 1 > acked_) acked_ = seq + 1;
      if (acked_ >= total_) {
        stream_.end_ns = now;
        Finish();
        return;
      }
      FillWindowLocked();
    } else if (mode_ == Mode::kRoundTrip) {
      samples_.push_back(now - probe_sent_ns_);
      if (samples_.size() >= total_) {
        Finish();
        return;
      }
      SendProbeLocked();
    }
  }

  void Finish() {
    done_ = true;
    mode_ = Mode::kIdle;
    cv_.notify_all();
  }

  std::function<bool(char, uint32_t)> send_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kIdle;
  bool done_ = true;
  uint32_t total_ = 0;
  uint32_t window_ = 1;
  uint32_t sent_ = 0;
  uint32_t acked_ = 0;
  int64_t probe_sent_ns_ = 0;
  StreamResult stream_;
  std::vector<int64_t> samples_;
  Stats stats_;
};

// The commands a benchmark client reads on its standard input once logged
// in, and the lines it answers with on its standard output:
//   stream N W  ->  stream START_NS END_NS
//   rtt N       ->  rtt NS NS ...
//   stats       ->  stats RECEIVED ANSWERED BAD EVENTS FIRST_NS LAST_NS
//   quit        ->  (the client ends)
// `events` counts what the protocol reported as refused or not delivered.
// `pump(ms, busy)` lets the protocol run for up to `ms` milliseconds: a
// client whose callbacks have a thread of their own just waits (for the
// driver while busy, for its standard input while not); a single-threaded
// one runs its event loop. A command that does not end within `timeout` is
// answered with "timeout". Returns the exit status for the client's main.
int RunPeerCommands(PeerDriver& driver, const std::function<uint64_t()>& events,
                    const std::function<void(int, bool)>& pump, std::chrono::seconds timeout);

}  // namespace vexa::bench

#endif  // VEXA_BENCH_SERVER_PEER_DRIVER_H_
