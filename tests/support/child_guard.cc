// The guard with waitpid, and the fatal-signal handler with only
// async-signal-safe calls (open, read, close, kill, sigaction, raise).
#include "tests/support/child_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace vexa::testing {

ChildGuard::~ChildGuard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

void ChildGuard::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int ChildGuard::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  return done < 0 ? -1 : status;
}

namespace {

constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTERM, SIGINT};

// "/proc/self/task/TID/children" of the thread that installed the handler.
char g_children_path[64];
std::atomic<bool> g_installed{false};

void KillChildren() {
  const int fd = ::open(g_children_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Space-separated decimal pids; a number may be cut between two reads.
  char buffer[512];
  pid_t pid = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else {
        if (pid > 0) ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
}

void OnFatalSignal(int signal) {
  KillChildren();
  // The handler was reset (SA_RESETHAND): the signal now does what it
  // would have done.
  ::raise(signal);
}

}  // namespace

void KillChildrenOnFatalSignal() {
  if (g_installed.exchange(true)) return;
  std::snprintf(g_children_path, sizeof(g_children_path), "/proc/self/task/%ld/children",
                static_cast<long>(::syscall(SYS_gettid)));
  struct sigaction action = {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatal) {
    // Only where nothing else handles the signal: a sanitizer's handler
    // stays, and its report ends in abort(), which comes here.
    struct sigaction current = {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

}  // namespace vexa::testing
