// Clock, child processes, limits and statistics of the server benchmark.
#include "bench/server/bench_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vexa::bench {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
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
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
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
    if (!(in >> ns)) continue;
    out.emplace_back(std::stoi(task.path().filename().string()), ns);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

CpuMeter::CpuMeter(pid_t pid)
    : pid_(pid), ticks_seconds_(CpuSeconds(pid)), task_ns_(TaskRunTimes(pid)) {}

std::optional<double> CpuMeter::Seconds() const {
  const std::vector<std::pair<int, uint64_t>> now = TaskRunTimes(pid_);
  uint64_t ns = 0;
  bool whole = !task_ns_.empty();
  for (const auto& [tid, then] : task_ns_) {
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
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::strtoull(line.c_str() + 24, nullptr, 10);
      }
    }
  }
  return total;
}

int64_t Quantile(std::vector<int64_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = size_t(std::ceil(p * double(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

int64_t Median(std::vector<int64_t> values) {
  return Quantile(values, 0.5);
}

std::string FirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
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

Child::~Child() {
  Release();
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void Child::Release() {
  if (pid_ > 0) Stop(SIGKILL, std::chrono::seconds(5));
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

Child Child::Start(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                   const std::filesystem::path& stderr_file) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir_text = dir.string();
  const std::string err_text = stderr_file.string();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (!err_text.empty()) {
      const int err = open(err_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) dup2(err, 2);
    }
    if (!dir_text.empty() && chdir(dir_text.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  Child child;
  child.pid_ = pid;
  child.in_fd_ = to_child[1];
  child.out_fd_ = from_child[0];
  fcntl(child.out_fd_, F_SETFL, fcntl(child.out_fd_, F_GETFL) | O_NONBLOCK);
  return child;
}

bool Child::WriteLine(const std::string& line) {
  if (in_fd_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool Child::Fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of output or an error
  }
}

std::optional<std::string> Child::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0 && !Fill()) {
      // The output ended. The last read may have brought several lines:
      // they come first, one at a time; then a last one without its '\n'.
      if (buffer_.find('\n') != std::string::npos) continue;
      close(out_fd_);
      out_fd_ = -1;
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
  }
}

void Child::CloseInput() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

bool Child::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  pid_ = -1;
  return true;
}

int Child::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return Wait(timeout);
}

// --- ScratchDir ---

ScratchDir::ScratchDir(const std::filesystem::path& parent) {
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string pattern = (base / "vexa-server-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vexa::bench
