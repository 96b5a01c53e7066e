// The child processes of tools/drive, which the demo and the end-to-end tests
// stop by signal: a child stops on SIGTERM whatever mask the thread that
// started it has, and one that will not stop can be described.
#include "tools/drive/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace vexa::drive {
namespace {

std::unique_ptr<Process> StartIn(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stdin = false;
  std::string error;
  std::unique_ptr<Process> p = Process::Start(options, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

TEST(DriveProcessTest, AChildStopsOnSigtermThoughItsStarterBlocksIt) {
  // Asio's own threads block every signal; a server started from one must
  // still stop when asked.
  std::unique_ptr<Process> child;
  std::thread starter([&] {
    sigset_t blocked;
    sigfillset(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    child = StartIn({"sleep", "60"});
  });
  starter.join();
  ASSERT_NE(child, nullptr);
  child->Signal(SIGTERM);
  const std::optional<int> status = child->Wait(In(10));
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM);
}

TEST(DriveProcessTest, AChildThatWillNotStopIsDescribedThreadByThread) {
  // The shell ignores TERM, then waits for its sleep; the readiness line says
  // the trap is set.
  SpawnOptions options;
  options.argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"};
  options.pipe_stdin = false;
  std::string error;
  std::unique_ptr<Process> child = Process::Start(options, &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_EQ(child->ReadLine(In(10)), "ready");
  child->Signal(SIGTERM);
  EXPECT_FALSE(child->Wait(In(0.5)).has_value()) << "it ignores TERM";
  const std::string description = child->Describe();
  EXPECT_NE(description.find("process " + std::to_string(child->pid())), std::string::npos)
      << description;
  EXPECT_NE(description.find("SigIgn:"), std::string::npos) << description;
  EXPECT_NE(description.find("thread " + std::to_string(child->pid()) + " (sleep)"),
            std::string::npos)
      << description;
  child->Kill();
  EXPECT_EQ(child->Describe(), "not running\n");
}

}  // namespace
}  // namespace vexa::drive
