// Child processes through posix_spawn, their pipes through poll.
#include "tools/drive/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace vexa::drive {

namespace {

int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Clock::time_point In(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

std::unique_ptr<Process> Process::Start(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program to start";
    return nullptr;
  }
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) program = FindOnPath(program);
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    *error = "cannot run " + options.argv[0];
    return nullptr;
  }

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if ((options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  for (const auto& [child_fd, our_fd] : options.extra_fds) {
    posix_spawn_file_actions_adddup2(&actions, our_fd, child_fd);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Our environment with the given entries added or replaced.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    env[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : options.env) env[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> env_strings;
  for (auto& [name, entry] : env) env_strings.push_back(entry);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A new process group unless asked otherwise (see own_process_group).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and the stopping signals at
  // their defaults, whatever the calling thread has: a thread of ours that
  // blocks SIGTERM (as threads made by Asio do) would otherwise hand that
  // mask on, and a server started from it could never be stopped by it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stopping, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stopping);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (options.pipe_stdin) ::close(in_pipe[0]);
  if (options.pipe_stdout) ::close(out_pipe[1]);
  if (rc != 0) {
    if (options.pipe_stdin) ::close(in_pipe[1]);
    if (options.pipe_stdout) ::close(out_pipe[0]);
    *error = "cannot start " + program + ": " + std::strerror(rc);
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  p->in_ = options.pipe_stdin ? in_pipe[1] : -1;
  p->out_ = options.pipe_stdout ? out_pipe[0] : -1;
  return p;
}

Process::~Process() {
  if (!status_) Kill();
  CloseInput();
  if (out_ >= 0) ::close(out_);
}

bool Process::Write(std::string_view text) {
  if (in_ < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Process::ReadMore(Clock::time_point deadline) {
  for (;;) {
    if (out_ < 0 || output_ended_) return false;
    pollfd pfd = {out_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended_ = true;
    } else {
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
}

std::optional<std::string> Process::ReadLine(Clock::time_point deadline) {
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (output_ended_ && !buffer_.empty()) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    if (!ReadMore(deadline)) return std::nullopt;
  }
}

std::string Process::ReadToEnd(Clock::time_point deadline) {
  while (ReadMore(deadline)) {
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

void Process::Signal(int signal) {
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> Process::Wait(Clock::time_point deadline) {
  while (!status_) {
    int status;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = StatusCode(status);
      break;
    }
    if (got < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

namespace {

// The lines of /proc/.../status that say how a process stands with signals.
std::string StatusLines(const std::string& path) {
  std::ifstream in(path);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* key :
         {"State:", "SigQ:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"}) {
      if (line.rfind(key, 0) == 0) out += "  " + line + "\n";
    }
  }
  return out;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string Process::Describe() const {
  if (status_ || pid_ <= 0) return "not running\n";
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::string out = "process " + std::to_string(pid_) + ":\n" + StatusLines(proc + "/status");
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
    const std::string dir = task.path().string();
    out += "thread " + task.path().filename().string() + " (" + FirstLine(dir + "/comm") +
           ") waits in " + FirstLine(dir + "/wchan") + ", syscall " + FirstLine(dir + "/syscall") +
           "\n" + StatusLines(dir + "/status");
  }
  if (!FindOnPath("gdb").empty()) {
    SpawnOptions gdb;
    gdb.argv = {"gdb", "-batch", "-nx", "-p", std::to_string(pid_), "-ex", "thread apply all bt"};
    gdb.pipe_stdin = false;
    gdb.stderr_path = "/dev/null";
    std::string error_text;
    if (std::unique_ptr<Process> p = Start(gdb, &error_text)) {
      const Clock::time_point deadline = In(30);
      while (std::optional<std::string> line = p->ReadLine(deadline)) out += *line + "\n";
    }
  }
  return out;
}

void Process::Kill() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = StatusCode(status);
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::string();
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vexa::drive
