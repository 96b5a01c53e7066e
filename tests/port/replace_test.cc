// The platform Env's replace of a whole file: content, temporary files (unique,
// exclusive, removed when a killed save left them, kept while a save runs),
// links planted where a file is expected, write errors, and on Windows a
// target that another program holds open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "port/env.h"
#include "tests/support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

namespace vexa::port {
namespace {

namespace fs = std::filesystem;
using vexa::testing::ReadBytes;
using vexa::testing::ScopedTempCwd;
using vexa::testing::WriteBytes;

std::set<std::string> Listing(const fs::path& dir = ".") {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class ReplaceTest : public ::testing::Test {
 protected:
  ScopedTempCwd cwd_;
  Env* env_ = Env::Default();
};

TEST_F(ReplaceTest, WritesTheWholeFileAndLeavesNoTemporary) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "durable" : "without flushes");
    WriteBytes("t", "old content that is longer");
    ASSERT_TRUE(sync ? env_->ReplaceFileContents("t", "new", 3)
                     : env_->WriteFileViaTemp("t", "new", 3, false));
    EXPECT_EQ(ReadBytes("t"), "new");
    EXPECT_EQ(Listing(), (std::set<std::string>{"t"}));
  }
  // Binary content, LF bytes included, stays byte for byte; a new file is made.
  const std::string binary("\n\r\n\0\xff", 5);
  ASSERT_TRUE(env_->ReplaceFileContents("b", binary.data(), binary.size()));
  EXPECT_EQ(ReadBytes("b"), binary);
  EXPECT_TRUE(env_->SyncDirectory("."));
}

TEST_F(ReplaceTest, FailedReplaceLeavesTheOldFile) {
  WriteBytes("t", "old");
  EXPECT_FALSE(env_->ReplaceFileContents("no-such-dir/t", "new", 3));
  EXPECT_EQ(ReadBytes("t"), "old");
  // A directory where the file should be cannot be replaced by a file.
  fs::create_directory("d");
  EXPECT_FALSE(env_->ReplaceFileContents("d", "new", 3));
  EXPECT_TRUE(fs::is_directory("d"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"d", "t"}));
}

TEST_F(ReplaceTest, TemporaryFilesOfKilledSavesGoWithTheNextSaveOfTheirFile) {
  // What saves killed part-way leave: this version's unique names, and the
  // one fixed name of earlier versions. Files of other names stay.
  const std::set<std::string> others = {"t", "t.tmpx", "t.tm", "u.tmp", "u.tmp.1-1", "xt.tmp.1"};
  for (const std::string& name : others) WriteBytes(name, "other");
  for (const char* name : {"t.tmp", "t.tmp.123-4", "t.tmp.", "t.tmp.cut-short"}) {
    WriteBytes(name, "torn leftovers of a crash");
  }
  ASSERT_TRUE(env_->ReplaceFileContents("t", "whole", 5));
  EXPECT_EQ(ReadBytes("t"), "whole");
  EXPECT_EQ(Listing(), others);
}

// A temporary file that a running save holds is not taken from it: on POSIX
// the save holds an exclusive flock on it, on Windows a handle without delete
// sharing. The test holds one the same way, as another process's save would.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
#if defined(_WIN32)
    handle_ = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
#endif
  }
  ~HeldFile() {
    Release();
  }
  bool held() const {
    return held_;
  }
  void Release() {
#if defined(_WIN32)
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

TEST_F(ReplaceTest, TemporaryFileOfARunningSaveIsLeftToIt) {
  HeldFile running("t.tmp.999-1");
  ASSERT_TRUE(running.held());
  ASSERT_TRUE(env_->ReplaceFileContents("t", "first", 5));
  EXPECT_EQ(ReadBytes("t"), "first");
  EXPECT_EQ(Listing(), (std::set<std::string>{"t", "t.tmp.999-1"}));
  running.Release();
  ASSERT_TRUE(env_->ReplaceFileContents("t", "second", 6));
  EXPECT_EQ(Listing(), (std::set<std::string>{"t"}));
}

#if !defined(_WIN32)
// Links planted in the directory by whoever can write there: the replace
// never writes through one. A link at the target is replaced by the new file;
// one at a temporary file's name is removed with the leftovers.
TEST_F(ReplaceTest, PlantedLinksNeverReceiveTheContent) {
  WriteBytes("victim", "precious");
  const std::string victim = (cwd_.path() / "victim").string();
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {
      {"t", "t"},
      {"t.tmp", "t"},                // the temporary name of earlier versions
      {"t.tmp.1-0", "t"},            // a name like this version's
      {"dangling.tmp", "dangling"},  // pointing to a file that does not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all("scratch");
    fs::create_directory("scratch");
    const fs::path link = fs::path("scratch") / c.link;
    if (std::string(c.link) == "dangling.tmp") {
      fs::create_symlink(cwd_.path() / "scratch" / "never-made", link);
    } else {
      fs::create_symlink(victim, link);
    }
    const std::string target = (fs::path("scratch") / c.target).string();
    ASSERT_TRUE(env_->ReplaceFileContents(target, "contact data", 12));
    EXPECT_EQ(ReadBytes("victim"), "precious");
    EXPECT_FALSE(fs::exists("scratch/never-made"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(ReadBytes(target), "contact data");
    EXPECT_EQ(Listing("scratch"), (std::set<std::string>{c.target}));
  }
}

// A write that fails part-way (a full disk, here a file size limit) fails the
// replace and leaves the old file and no temporary file.
TEST_F(ReplaceTest, WriteErrorLeavesTheOldFileAndNoTemporary) {
  WriteBytes("t", "old");
  struct rlimit previous;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct rlimit small = previous;
  small.rlim_cur = 2;
  void (*previous_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool replaced = env_->ReplaceFileContents("t", "new content", 11);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(ReadBytes("t"), "old");
  EXPECT_EQ(Listing(), (std::set<std::string>{"t"}));
}
#endif

#if defined(_WIN32)
// Another program (a virus scanner, a backup or sync tool) holds the target
// open without delete sharing, so the rename meets a sharing failure. The
// replace waits a little: a handle closed meanwhile lets it through, one that
// stays makes it fail with the old file whole.
TEST_F(ReplaceTest, TargetHeldOpenByAnotherProgramIsWaitedForBriefly) {
  for (bool released_in_time : {true, false}) {
    SCOPED_TRACE(released_in_time ? "released after 100 ms" : "held throughout");
    WriteBytes("t", "old");
    const HANDLE other = ::CreateFileA("t", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::thread closer;
    if (released_in_time) {
      closer = std::thread([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::CloseHandle(other);
      });
    }
    const bool replaced = env_->ReplaceFileContents("t", "new", 3);
    if (released_in_time) {
      closer.join();
    } else {
      ::CloseHandle(other);
    }
    EXPECT_EQ(replaced, released_in_time);
    EXPECT_EQ(ReadBytes("t"), released_in_time ? "new" : "old");
    EXPECT_EQ(Listing(), (std::set<std::string>{"t"}));
  }
}
#endif

}  // namespace
}  // namespace vexa::port
