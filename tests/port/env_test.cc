// The platform Env: directories, reads, appends and clocks, on the
// real file system of the platform under test. The replace has its own file.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "port/env.h"
#include "tests/support/civil_seconds.h"
#include "tests/support/temp_dir.h"

namespace vexa::port {
namespace {

namespace fs = std::filesystem;
using vexa::testing::ReadBytes;
using vexa::testing::ScopedTempCwd;
using vexa::testing::WriteBytes;

class EnvTest : public ::testing::Test {
 protected:
  ScopedTempCwd cwd_;
  Env* env_ = Env::Default();
};

TEST_F(EnvTest, CreateDirAcceptsAnExistingDirectoryOnly) {
  EXPECT_TRUE(env_->CreateDir("d"));
  EXPECT_TRUE(fs::is_directory("d"));
  EXPECT_TRUE(env_->CreateDir("d"));
  WriteBytes("f", "x");
  EXPECT_FALSE(env_->CreateDir("f"));
  EXPECT_FALSE(env_->CreateDir("missing/parent/d"));
}

TEST_F(EnvTest, GetCurrentDirNamesTheWorkingDirectory) {
  std::string cwd;
  ASSERT_TRUE(env_->GetCurrentDir(&cwd));
  EXPECT_TRUE(fs::equivalent(fs::path(cwd), cwd_.path()));
}

TEST_F(EnvTest, ReadableFileReadsIntoTheCallersBufferUpToTheEnd) {
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  WriteBytes("big", bytes);
  auto file = env_->OpenReadable("big");
  ASSERT_NE(file, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, bytes.size());
  // In two parts, the second asking for more than is left.
  std::string got(bytes.size() + 10, 'x');
  size_t n = 0;
  ASSERT_TRUE(file->Read(got.data(), 150000, &n));
  EXPECT_EQ(n, 150000u);
  ASSERT_TRUE(file->Read(got.data() + n, got.size() - n, &n));
  EXPECT_EQ(n, 50000u);
  EXPECT_EQ(got.substr(0, bytes.size()), bytes);
  EXPECT_EQ(got.substr(bytes.size()), std::string(10, 'x')) << "nothing past the end is written";
  ASSERT_TRUE(file->Read(got.data(), 1, &n));
  EXPECT_EQ(n, 0u);

  WriteBytes("empty", "");
  file = env_->OpenReadable("empty");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(env_->OpenReadable("missing"), nullptr);
  EXPECT_EQ(env_->OpenReadable("no-such-dir/file"), nullptr);
}

TEST_F(EnvTest, AppendableFileGrowsAndReportsItsSize) {
  {
    auto file = env_->OpenAppendable("log");
    ASSERT_NE(file, nullptr);
    uint64_t size = 99;
    ASSERT_TRUE(file->Size(&size));
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(file->Append("a\nb", 3));
  }
  {
    auto file = env_->OpenAppendable("log");
    ASSERT_NE(file, nullptr);
    uint64_t size = 0;
    ASSERT_TRUE(file->Size(&size));
    EXPECT_EQ(size, 3u);
    ASSERT_TRUE(file->Append("\r\n", 2));
  }
  // No text-mode translation: a lone LF stays one byte.
  EXPECT_EQ(ReadBytes("log"), "a\nb\r\n");
  uint64_t size = 0;
  ASSERT_TRUE(env_->GetFileSize("log", &size));
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(env_->FileExists("log"));
  EXPECT_FALSE(env_->FileExists("nothing"));
  EXPECT_EQ(env_->OpenAppendable("no-such-dir/log"), nullptr);
}

#if !defined(_WIN32)
// A link planted at a history's name: the open fails, the link's target gets
// nothing and a dangling link's target is not created.
TEST_F(EnvTest, AppendableFileIsNeverOpenedThroughALink) {
  WriteBytes("victim", "precious");
  fs::create_symlink(cwd_.path() / "victim", "42.html");
  fs::create_symlink(cwd_.path() / "never-made", "43.html");
  EXPECT_EQ(env_->OpenAppendable("42.html"), nullptr);
  EXPECT_EQ(env_->OpenAppendable("43.html"), nullptr);
  EXPECT_EQ(ReadBytes("victim"), "precious");
  EXPECT_FALSE(fs::exists("never-made"));
}
#endif

// Only a file opens for appending: a directory does not, nor (POSIX) a pipe,
// to which a write would block once nobody reads it. Neither is changed.
TEST_F(EnvTest, OnlyAFileOpensForAppending) {
  fs::create_directory("dir");
  EXPECT_EQ(env_->OpenAppendable("dir"), nullptr);
  EXPECT_TRUE(fs::is_directory("dir"));
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  EXPECT_EQ(env_->OpenAppendable("pipe"), nullptr);
  EXPECT_TRUE(fs::is_fifo("pipe"));
#endif
}

int64_t SecondsOf(const CivilTime& t) {
  return vexa::testing::UtcSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The local clock is the UTC clock moved by the machine's time zone: no zone
// is more than 14 hours from UTC. Read twice around the local time, so a
// second that turns in between costs nothing.
TEST_F(EnvTest, LocalTimeIsUtcMovedByAZoneOffset) {
  const int64_t before = env_->UtcNowSeconds();
  EXPECT_GT(before, 1700000000);  // after November 2023
  const CivilTime local = env_->LocalNow();
  const int64_t after = env_->UtcNowSeconds();
  CivilTime utc;
  ASSERT_TRUE(UtcCalendar(before, &utc));
  ASSERT_EQ(SecondsOf(utc), before) << "UtcCalendar and the day count disagree";
  const int64_t offset_before = SecondsOf(local) - before;
  const int64_t offset_after = SecondsOf(local) - after;
  EXPECT_LE(offset_after, 14 * 3600);
  EXPECT_GE(offset_before, -14 * 3600);
  // Zone offsets are whole quarter hours.
  const int64_t offset = (offset_before + offset_after) / 2;
  const int64_t to_quarter = ((offset % 900) + 900) % 900;
  EXPECT_TRUE(to_quarter <= after - before + 1 || 900 - to_quarter <= after - before + 1)
      << "offset " << offset << " s";
}

}  // namespace
}  // namespace vexa::port
