// Clock, child processes (over tools/drive), limits and statistics of the
// server benchmark.
#include "bench/server/bench_util.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa::bench {

// Reads the clock, the limits and a process's figures from the system and `/proc`, drives child
// processes, and holds small text and statistics helpers. The `/proc` readers match lines by their
// leading label and give 0 when the file or label is absent. CpuMeter takes a baseline when built
// and compares it with a new reading in Seconds(). Child forwards to a drive::Process and keeps
// `ended_`, which Wait and Ended set and which stops later signals. ScratchDir ties a temporary
// directory to an object's lifetime.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The result may differ from `want` either way: with a hard limit of 4096 and `want` 8192, an
// unprivileged process gets 4096; with a hard limit of 65536 it gets 65536.
uint64_t RaiseFileLimit(uint64_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
    rlimit raised = limit;
    raised.rlim_max = want;
    raised.rlim_cur = want;
    // Only a privileged process may raise the hard limit; others keep it.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Read back so that the result is the limit in force even if the call above failed.
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // The file counts in kB: "VmRSS: 2048 kB" gives 2097152. strtoull skips the blanks after the
      // 6-character label and stops at the unit.
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The command name, in parentheses, may hold spaces: count from after it.
  const size_t close = text.rfind(')');
  // The last ')' is the one sought, since the name may contain others. An unreadable file leaves
  // `text` empty and ends here.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks to seconds: 250 ticks at 100 per second are 2.5.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

namespace {

// Every thread of the process with its run time in nanoseconds (the first
// field of its schedstat), by thread id.
std::vector<std::pair<int, uint64_t>> TaskRunTimes(pid_t pid) {
  std::vector<std::pair<int, uint64_t>> out;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    // A thread may end between the listing and this read; it is then left out.
    if (!(in >> ns)) continue;
    out.emplace_back(std::stoi(task.path().filename().string()), ns);
  }
  // CpuMeter's binary searches need this order by thread id.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Both baselines are taken now, because only Seconds() can tell whether the per-thread one is
// still usable.
CpuMeter::CpuMeter(pid_t pid)
    : pid_(pid), ticks_seconds_(CpuSeconds(pid)), task_ns_(TaskRunTimes(pid)) {}

std::optional<double> CpuMeter::Seconds() const {
  const std::vector<std::pair<int, uint64_t>> now = TaskRunTimes(pid_);
  uint64_t ns = 0;
  // With no thread readings at the start there is nothing to subtract from, so the ticks decide.
  bool whole = !task_ns_.empty();
  for (const auto& [tid, then] : task_ns_) {
    // Paired with 0, the key sorts no later than any entry of that thread, so the search lands on
    // it if it exists.
    const auto it = std::lower_bound(now.begin(), now.end(), std::make_pair(tid, uint64_t(0)));
    if (it == now.end() || it->first != tid) {
      whole = false;
      break;
    }
    ns += it->second - then;
  }
  if (whole) {
    // Threads started since ran wholly inside the interval.
    for (const auto& [tid, run] : now) {
      const auto it =
          std::lower_bound(task_ns_.begin(), task_ns_.end(), std::make_pair(tid, uint64_t(0)));
      if (it == task_ns_.end() || it->first != tid) ns += run;
    }
    return double(ns) / 1e9;
  }
  const double ticks = CpuSeconds(pid_) - ticks_seconds_;
  if (ticks < kMinTickSeconds) return std::nullopt;
  return ticks;
}

uint64_t Wakeups(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      // Matching at position 0 keeps out "nonvoluntary_ctxt_switches:", which contains the same
      // text.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::strtoull(line.c_str() + 24, nullptr, 10);
      }
    }
  }
  // Ended threads no longer count, so a later total can be lower than an earlier one.
  return total;
}

int64_t Quantile(std::vector<int64_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = size_t(std::ceil(p * double(values.size())));
  // Ranks start at 1: ten values at p = 0.5 give rank 5, index 4. At p = 0 the rank would be 0 and
  // the index below would wrap around.
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// Takes a copy, so the caller's order survives the sort. An even count gives the lower middle
// value: 1, 2, 3, 4 gives 2.
int64_t Median(std::vector<int64_t> values) {
  return Quantile(values, 0.5);
}

std::string FirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // getline drops only the '\n'; a file with CRLF line ends would leave the '\r' in a password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::filesystem::path ProgramDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// --- Child ---

Child Child::Start(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                   const std::filesystem::path& stderr_file) {
  drive::SpawnOptions options;
  options.argv = argv;
  options.cwd = dir.string();
  options.stderr_path = stderr_file.string();
  options.own_process_group = false;
  std::string error;
  Child child;
  child.process_ = drive::Process::Start(options, &error);
  if (child.process_ == nullptr) throw std::runtime_error(error);
  return child;
}

bool Child::WriteLine(const std::string& line) {
  return process_ != nullptr && process_->Write(line + "\n");
}

std::optional<std::string> Child::ReadLine(std::chrono::steady_clock::time_point deadline) {
  if (process_ == nullptr) return std::nullopt;
  return process_->ReadLine(deadline);
}

void Child::CloseInput() {
  if (process_ != nullptr) process_->CloseInput();
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return -1;
  std::optional<int> status = process_->Wait(drive::Clock::now() + timeout);
  if (!status) {
    process_->Kill();
    status = process_->Wait(drive::Clock::now());
  }
  // Set after a kill too, so that a later Stop returns -1 without signalling.
  ended_ = true;
  return status.value_or(-1);
}

bool Child::Ended() {
  if (process_ == nullptr || ended_) return true;
  // A deadline of now makes this a poll. The exit status is dropped, so a Stop after it returns
  // -1.
  ended_ = process_->Wait(drive::Clock::now()).has_value();
  return ended_;
}

int Child::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!running()) return -1;
  process_->Signal(signal);
  return Wait(timeout);
}

// --- ScratchDir ---

ScratchDir::ScratchDir(const std::filesystem::path& parent) {
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string pattern = (base / "vexa-server-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (keep_) return;
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vexa::bench
