// The platform Env: directories, whole-file reads, atomic replacement and
// appends, on the real file system of the platform under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "port/env.h"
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

TEST_F(EnvTest, ReadFileReturnsEveryByte) {
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteBytes("big", bytes);
  std::string got;
  ASSERT_TRUE(env_->ReadFile("big", &got));
  EXPECT_EQ(got, bytes);
  WriteBytes("empty", "");
  ASSERT_TRUE(env_->ReadFile("empty", &got));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(env_->ReadFile("missing", &got));
}

TEST_F(EnvTest, ReplaceWritesTheWholeFileAndLeavesNoTemporary) {
  for (bool sync : {true, false}) {
    WriteBytes("t", "old content that is longer");
    ASSERT_TRUE(env_->ReplaceFileContents("t", "new", 3, sync));
    EXPECT_EQ(ReadBytes("t"), "new");
    EXPECT_FALSE(fs::exists(std::string("t") + kReplaceTempSuffix));
  }
  // Binary content, LF bytes included, stays byte for byte.
  const std::string binary("\n\r\n\0\xff", 5);
  ASSERT_TRUE(env_->ReplaceFileContents("b", binary.data(), binary.size()));
  EXPECT_EQ(ReadBytes("b"), binary);
}

TEST_F(EnvTest, ReplaceOverwritesAStaleTemporaryFile) {
  WriteBytes(std::string("t") + kReplaceTempSuffix, "torn leftovers of a crash");
  ASSERT_TRUE(env_->ReplaceFileContents("t", "whole", 5));
  EXPECT_EQ(ReadBytes("t"), "whole");
}

TEST_F(EnvTest, FailedReplaceLeavesTheOldFile) {
  WriteBytes("t", "old");
  EXPECT_FALSE(env_->ReplaceFileContents("no-such-dir/t", "new", 3));
  EXPECT_EQ(ReadBytes("t"), "old");
}

#if !defined(_WIN32)
TEST_F(EnvTest, FullDiskDuringReplaceLeavesTheOldFile) {
  // The temporary file is a link to /dev/full: every write fails with ENOSPC.
  WriteBytes("t", "old");
  fs::create_symlink("/dev/full", std::string("t") + kReplaceTempSuffix);
  EXPECT_FALSE(env_->ReplaceFileContents("t", "new", 3));
  EXPECT_EQ(ReadBytes("t"), "old");
}
#endif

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

TEST_F(EnvTest, ClocksAreSane) {
  const int64_t now = env_->UtcNowSeconds();
  EXPECT_GT(now, 1700000000);  // after November 2023
  CivilTime utc;
  ASSERT_TRUE(UtcCalendar(now, &utc));
  const CivilTime local = env_->LocalNow();
  EXPECT_GE(local.year, 2023);
  EXPECT_GE(local.month, 1);
  EXPECT_LE(local.month, 12);
  EXPECT_LE(local.second, 60);
}

}  // namespace
}  // namespace vexa::port
