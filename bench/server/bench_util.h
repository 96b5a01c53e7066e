// What the server benchmark's programs share: the monotonic clock in
// nanoseconds (one clock for every process on the machine, so that times
// taken in two processes can be compared), child processes driven over
// pipes with bounded waits (tools/drive's), the descriptor limit, a process's resident
// memory, and order statistics.
#ifndef VEXA_BENCH_SERVER_BENCH_UTIL_H_
#define VEXA_BENCH_SERVER_BENCH_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/drive/process.h"

namespace vexa::bench {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process.
int64_t NowNs();

// Raises the soft limit on open descriptors to the hard limit (and tries to
// raise the hard limit to `want` first). Returns the soft limit in force.
uint64_t RaiseFileLimit(uint64_t want);

// VmRSS of a process in bytes, from /proc/PID/status; 0 when unreadable.
uint64_t ResidentBytes(pid_t pid);

// CPU time (user and system, all threads) a process has used, in seconds,
// from /proc/PID/stat; 0 when unreadable. Resolution: the clock tick.
double CpuSeconds(pid_t pid);

// The CPU time a process spends over an interval, as precisely as the system
// tells it: each thread's run time in nanoseconds (/proc/PID/task/*/schedstat)
// while every thread that ran at the start is still there at the end;
// otherwise (a thread ended between, taking its nanoseconds with it) the
// process's clock ticks from /proc/PID/stat, and then only when the interval
// used at least kMinTickSeconds, below which a tick's rounding is more than
// 1% of the figure.
class CpuMeter {
 public:
  static constexpr double kMinTickSeconds = 1.0;
  explicit CpuMeter(pid_t pid);
  // Seconds of CPU since the meter was made; nothing when the interval was
  // too short to count in ticks.
  std::optional<double> Seconds() const;

 private:
  pid_t pid_;
  double ticks_seconds_;
  std::vector<std::pair<int, uint64_t>> task_ns_;  // thread id, run time
};

// Voluntary context switches of all of a process's threads (each one a
// thread that blocked and was woken again), from /proc/PID/task/*/status.
uint64_t Wakeups(pid_t pid);

// The p-th quantile (0..1) of `values` by the nearest-rank rule; sorts them.
int64_t Quantile(std::vector<int64_t>& values, double p);
int64_t Median(std::vector<int64_t> values);

// The first line of a file, without its line end.
std::string FirstLine(const std::filesystem::path& path);

// A program started with its standard input and output on pipes, its
// standard error to a file (or inherited), through tools/drive's Process: no
// signal blocked in it, whatever the starting thread blocks, and in our
// process group, so that Ctrl+C stops it with the benchmark. Lines are read
// with a deadline; a child still running when the object goes is killed and
// reaped.
class Child {
 public:
  Child() = default;

  // Starts argv[0] (a path) in `dir` (empty: the current directory). Throws
  // std::runtime_error when it cannot be started.
  static Child Start(const std::vector<std::string>& argv, const std::filesystem::path& dir = {},
                     const std::filesystem::path& stderr_file = {});

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  bool running() const { return process_ != nullptr && !ended_; }

  // Writes one line (a '\n' is added). False when the child is gone.
  bool WriteLine(const std::string& line);
  // The next line from the child's standard output, or nothing when the
  // deadline passes or the output ends first.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

  // Closes the child's standard input (a signal to finish).
  void CloseInput();
  // Sends `signal` and waits up to `timeout` for the end; kills it after
  // that. Returns the exit status (the code, or 128 + the signal), or -1
  // when no child runs.
  int Stop(int signal, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the child to end by itself; kills it after.
  int Wait(std::chrono::milliseconds timeout);
  // True when the child has ended (it is then reaped).
  bool Ended();

 private:
  std::unique_ptr<drive::Process> process_;
  bool ended_ = false;
};

// Splits a line at spaces.
std::vector<std::string> Words(const std::string& line);

// The folder of the running program (to find the programs built beside it).
std::filesystem::path ProgramDir();

// A fresh directory below `parent` (the system's temporary folder when
// empty), removed with everything in it when the object goes, unless kept.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& parent = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace vexa::bench

#endif  // VEXA_BENCH_SERVER_BENCH_UTIL_H_
