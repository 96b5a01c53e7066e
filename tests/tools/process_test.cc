// The child processes of tools/drive, which the demo and the end-to-end tests
// stop by signal: a child stops on SIGTERM whatever mask the thread that
// started it has, and one that will not stop can be described; a child has a
// process group of its own, or ours when asked (the benchmarks' children);
// the whole output can be read as it is.
#include "tools/drive/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

TEST(DriveProcessTest, ReadToEndKeepsTheOutputAsItIs) {
  const struct {
    const char* what;
    const char* script;
    const char* first_line;  // read with ReadLine first, when not null
    std::string rest;
  } cases[] = {
      {"line ends kept, a last line without one", "printf 'a\\r\\nb\\n\\nlast'", nullptr,
       "a\r\nb\n\nlast"},
      {"what a line read left", "printf 'one\\ntwo\\r\\n'", "one", "two\r\n"},
      {"no output", "true", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Process> child = StartIn({"sh", "-c", c.script});
    ASSERT_NE(child, nullptr);
    if (c.first_line != nullptr) {
      EXPECT_EQ(child->ReadLine(In(10)), c.first_line);
    }
    EXPECT_EQ(child->ReadToEnd(In(10)), c.rest);
    EXPECT_TRUE(child->output_ended());
    EXPECT_EQ(child->Wait(In(10)), 0);
  }
}

TEST(DriveProcessTest, AChildHasAProcessGroupOfItsOwnOrOurs) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "its own" : "ours");
    SpawnOptions options;
    options.argv = {"sleep", "60"};
    options.pipe_stdin = false;
    options.own_process_group = own;
    std::string error;
    std::unique_ptr<Process> child = Process::Start(options, &error);
    ASSERT_NE(child, nullptr) << error;
    EXPECT_EQ(::getpgid(child->pid()), own ? child->pid() : ::getpgrp());
    child->Kill();
  }
}

}  // namespace
}  // namespace vexa::drive
