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
  // The signal before the end of input: a child that leaves at the end of its
  // input could otherwise exit 0 before the signal reaches it.
  if (signal != 0) kill(pid_, signal);
  if (in_ >= 0) close(in_);
  in_ = -1;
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

ServerProcess::ServerProcess(fs::path dir) : server_(VEXA_SERVER_BIN, dir.string()) {}

int ServerProcess::Admin(std::vector<std::string> args, const std::string& input, std::string* out,
                         std::string* err) {
  args.insert(args.begin(), VEXA_SERVER_BIN);
  args.push_back("--db");
  args.push_back(server_.database());
  return RunProgram(args, input, out, err);
}

bool ServerProcess::AddUser(uint32_t id, const std::string& name, const std::string& password) {
  std::string error;
  if (server_.AddUser(id, name, password, &error)) return true;
  std::cerr << error << "\n";
  return false;
}

bool ServerProcess::InitTls() {
  std::string error;
  if (server_.InitTls(&error)) return true;
  std::cerr << "tls init: " << error << "\n" << server_.Log();
  return false;
}

bool ServerProcess::Start(const std::vector<std::string>& extra) {
  first_line_.clear();
  return server_.Start(&first_line_, extra);
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!server_.running()) return -1;
  const int status = server_.Stop(signal, std::chrono::duration<double>(timeout).count());
  if (status == -1) return -1000;
  // tools/drive reports a death by a signal as 128 + the signal, as a shell
  // does; the server itself exits only 0, 1 or 2.
  return status > 128 ? -(status - 128) : status;
}

}  // namespace vexa::testing
