// The guards that leave no child of a test running: a forked child is killed
// and reaped when its guard goes, and a test process that aborts takes its
// children along.
#include "tests/support/child_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vexa::testing {
namespace {

// A process that waits to be killed (bounded: a minute at most).
pid_t StartSleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    sleep(60);
    _exit(0);
  }
  return pid;
}

// Whether `pid` has ended: gone, or a zombie waiting for whoever reaps it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return true;
  const size_t close = fields.rfind(')');
  return close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildGuardTest, AGuardThatGoesKillsAndReapsItsChild) {
  pid_t pid;
  {
    ChildGuard guard(StartSleeper());
    pid = guard.pid();
    ASSERT_GT(pid, 0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "reaped already";
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildGuardTest, AChildWaitedForIsLeftAlone) {
  ChildGuard guard(StartSleeper());
  guard.Signal(SIGTERM);
  const int status = guard.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(guard.Wait(), -1) << "nothing left to wait for";
}

TEST(ChildGuardTest, AProcessThatAbortsTakesItsChildrenAlong) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "with the handler" : "without it");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // A test process of its own: it starts a child, then aborts.
    const pid_t test_process = fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
      if (installed) KillChildrenOnFatalSignal();
      const pid_t child = StartSleeper();
      if (write(pipe_fds[1], &child, sizeof(child)) != sizeof(child)) _exit(3);
      abort();
    }
    close(pipe_fds[1]);
    pid_t child = -1;
    const bool read_pid = read(pipe_fds[0], &child, sizeof(child)) == sizeof(child);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(test_process, &status, 0), test_process);
    ASSERT_TRUE(read_pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "it ends by its signal";
    if (installed) {
      EXPECT_TRUE(EndsWithin(child, std::chrono::seconds(10))) << "the child of " << child;
    } else {
      // What the handler is for: the orphan goes on running.
      EXPECT_FALSE(Ended(child));
      kill(child, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace vexa::testing
