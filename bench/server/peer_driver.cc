// The command loop of a benchmark client (see peer_driver.h).
#include "bench/server/peer_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexa::bench {
namespace {

// Lines from standard input without ever blocking.
class InputLines {
 public:
  // With O_NONBLOCK set, a read that finds nothing waiting fails at once instead of stalling the
  // loop that also has to pump the connection.
  InputLines() { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); }
  // The next whole line, if one has arrived; *ended once input is closed.
  bool Next(std::string* line, bool* ended) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, size_t(n));
        continue;
      }
      // End of input only raises the flag. Lines already buffered are still handed out, because
      // the caller looks at the flag only when no whole line is left.
      if (n == 0) *ended = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) return false;
    *line = buffer_.substr(0, end);
    // Keeps what follows the newline: if "stats\nquit\n" arrives in one read, this call yields
    // "stats" and the next one "quit".
    buffer_.erase(0, end + 1);
    return true;
  }

 private:
  std::string buffer_;
};

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Stdout is fully buffered when it is a pipe, so without the flush a reader could wait for a
  // reply still held here.
  std::fflush(stdout);
}

}  // namespace

// Runs one command at a time: while a stream or round trip is active no input is read, so later
// lines wait their turn. Returns 0 on "quit" or end of input, 1 on a timeout.
int RunPeerCommands(PeerDriver& driver, const std::function<uint64_t()>& events,
                    const std::function<void(int, bool)>& pump, std::chrono::seconds timeout) {
  InputLines input;
  enum { kNone, kStream, kRoundTrip } active = kNone;
  int64_t deadline = 0;
  bool ended = false;
  for (;;) {
    if (active != kNone) {
      // Checked before the deadline, so work found finished late still reports its result.
      if (driver.done()) {
        if (active == kStream) {
          const PeerDriver::StreamResult r = driver.stream();
          Say(r.failed ? "failed"
                       : "stream " + std::to_string(r.start_ns) + " " + std::to_string(r.end_ns));
        } else {
          std::string line = "rtt";
          for (const int64_t ns : driver.samples()) line += " " + std::to_string(ns);
          Say(line);
        }
        active = kNone;
        continue;
      }
      if (NowNs() > deadline) {
        Say("timeout");
        return 1;
      }
      pump(1, true);
      continue;
    }
    std::string line;
    if (!input.Next(&line, &ended)) {
      if (ended) return 0;
      pump(1, false);
      continue;
    }
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    // In nanoseconds, to compare with NowNs(): a 5 s timeout adds 5,000,000,000. Widening to 64
    // bits comes before the multiplication.
    deadline = NowNs() + int64_t(timeout.count()) * 1000000000;
    if (words[0] == "stream" && words.size() == 3) {
      driver.StartStream(uint32_t(std::stoul(words[1])), uint32_t(std::stoul(words[2])));
      active = kStream;
    } else if (words[0] == "rtt" && words.size() == 2) {
      driver.StartRoundTrips(uint32_t(std::stoul(words[1])));
      active = kRoundTrip;
    } else if (words[0] == "stats") {
      const PeerDriver::Stats s = driver.stats();
      Say("stats " + std::to_string(s.received) + " " + std::to_string(s.answered) + " " +
          std::to_string(s.bad) + " " + std::to_string(events()) + " " +
          std::to_string(s.first_ns) + " " + std::to_string(s.last_ns));
    } else if (words[0] == "quit") {
      return 0;
    } else {
      Say("unknown command");
    }
  }
}

}  // namespace vexa::bench
