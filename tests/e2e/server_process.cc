// Child processes through posix_spawn, which is safe in a process that has
// threads; pipes read with poll() against a deadline.
#include "tests/e2e/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid` until the deadline; the status, or -1000 on timeout.
int WaitFor(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -WTERMSIG(status);
      return -1;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& command, const std::string& input, std::string* out,
               std::string* err) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = command;
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return -1;
  }
  // Small inputs fit the pipe; the child reads them at its own pace.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {
    // The child may not read its input at all.
  }
  close(in_pipe[1]);
  std::string collected[2];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int open_pipes = 2;
  while (open_pipes > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        collected[i].append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = WaitFor(pid, deadline + std::chrono::seconds(5));
  if (status == -1000) {
    kill(pid, SIGKILL);
    status = WaitFor(pid, Clock::now() + std::chrono::seconds(5));
  }
  if (out != nullptr) *out = collected[0];
  if (err != nullptr) *err = collected[1];
  return status;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

bool ChildProcess::Start(const std::vector<std::string>& command) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> args = command;
  std::vector<char*> argv = Argv(args);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd = {out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char c[512];
    const ssize_t n = read(out_, c, sizeof(c));
    if (n <= 0) return false;
    buffer_.append(c, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitForLine(const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (ReadLine(&line,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    if (line == wanted) return true;
  }
  return false;
}

int ChildProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (signal != 0) kill(pid_, signal);
  int status = WaitFor(pid_, Clock::now() + std::chrono::seconds(20));
  if (status == -1000) {
    kill(pid_, SIGKILL);
    status = WaitFor(pid_, Clock::now() + std::chrono::seconds(5));
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  pid_ = -1;
  return status;
}

ServerProcess::ServerProcess(fs::path dir)
    : dir_(std::move(dir)), db_(dir_ / "vexa-server.db"), log_(dir_ / "server.log") {}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

int ServerProcess::Admin(std::vector<std::string> args, const std::string& input, std::string* out,
                         std::string* err) {
  args.insert(args.begin(), VEXA_SERVER_BIN);
  args.push_back("--db");
  args.push_back(db_.string());
  return RunProgram(args, input, out, err);
}

bool ServerProcess::AddUser(uint32_t id, const std::string& name, const std::string& password) {
  const fs::path file = dir_ / ("password-" + std::to_string(id));
  {
    std::ofstream out(file);
    out << password << "\n";
  }
  std::string err;
  const int status = Admin(
      {"user", "add", "--id", std::to_string(id), "--name", name, "--password-file", file.string()},
      "", nullptr, &err);
  fs::remove(file);
  return status == 0;
}

bool ServerProcess::InitTls() {
  std::string err;
  const int status = RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", (dir_ / "pki").string()},
                                "", nullptr, &err);
  tls_ = status == 0;
  if (!tls_) std::cerr << "tls init: " << err;
  return tls_;
}

bool ServerProcess::Start(const std::vector<std::string>& extra) {
  if (pid_ > 0) return false;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<std::string> args = {VEXA_SERVER_BIN, "serve", "--listen",
                                   "127.0.0.1:0",   "--db",  db_.string()};
  if (tls_) {
    for (const char* arg : {"--tls-cert", "server.pem", "--tls-key", "server.key"}) {
      args.push_back(arg[0] == '-' ? std::string(arg) : (dir_ / "pki" / arg).string());
    }
  } else {
    args.push_back("--plain");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv = Argv(args);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(log_fd);
  close(null_fd);
  if (rc != 0) {
    pid_ = -1;
    close(out_pipe[0]);
    return false;
  }
  ++starts_;
  // The first line, within a bound.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  pollfd fd = {out_pipe[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&fd, 1, 100) <= 0) continue;
    char c[256];
    const ssize_t n = read(out_pipe[0], c, sizeof(c));
    if (n <= 0) break;
    line.append(c, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  first_line_ = line.substr(0, line.find('\n'));
  const std::string prefix = "listening on 127.0.0.1:";
  if (first_line_.rfind(prefix, 0) != 0) return false;
  port_ = static_cast<uint16_t>(std::stoi(first_line_.substr(prefix.size())));
  return port_ != 0;
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = WaitFor(pid_, Clock::now() + timeout);
  if (status == -1000) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, Clock::now() + std::chrono::seconds(5));
  }
  pid_ = -1;
  return status;
}

std::string ServerProcess::Log() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vexa::testing
