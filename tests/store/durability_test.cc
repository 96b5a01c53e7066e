// Saves that fail: a full disk or a refused replace reports false and leaves
// the old file whole, a save that may not survive a power cut reports false,
// a temporary file left behind is never read and goes with the next save, and
// a link planted among the files never receives a save.
#include <functional>

#include "port/env.h"
#include "tests/store/store_fixture.h"
#include "tests/support/fault_env.h"

namespace vexa::store {
namespace {

struct SaveCase {
  const char* file;
  // Changes the store so that the next save writes new content, then saves;
  // returns the save's result (true where the operation reports none).
  std::function<bool(VexaLogicManager&)> change_and_save;
  bool reports;
};

const SaveCase kSaves[] = {
    {"userinfo.vx",
     [](VexaLogicManager& s) {
       s.UpdateUserInfo(MakeUser(s.EnumUserIds(nullptr) + 100));
       return s.SaveUserInfos();
     },
     true},
    {"subgroupinfo.vx",
     [](VexaLogicManager& s) {
       s.AddSubGroup(MakeGroup(static_cast<int32_t>(s.EnumSubGroups(nullptr)) + 100, "g"));
       return s.SaveSubGroups();
     },
     true},
    {"myinfo.vx",
     [](VexaLogicManager& s) {
       ++s.GetMyInfo()->userId;
       return s.SaveMyInfo();
     },
     true},
    {"version.vx",
     [](VexaLogicManager& s) {
       ++s.GetVersionInfo()->serverValue1;
       s.SaveVersionInfo();
       return true;
     },
     false},
    {"gamemate.vx",
     [](VexaLogicManager& s) {
       s.AddGameMate(s.EnumGameMateIds(nullptr) + 100, "t", "u", 0);
       return true;
     },
     false},
};

using DurabilityTest = StoreTest;

TEST_F(DurabilityTest, FailedSavesLeaveTheOldFileAndSaySo) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.file);
    Open();
    ASSERT_TRUE(c.change_and_save(store_));
    const std::string old_file = ReadBytes(File(c.file));
    ASSERT_FALSE(old_file.empty());

    // The disk fills after a few bytes of the new content.
    env_.replace_partial_bytes = 10;
    const bool result = c.change_and_save(store_);
    env_.replace_partial_bytes = -1;
    if (c.reports) {
      EXPECT_FALSE(result);
    }
    EXPECT_EQ(ReadBytes(File(c.file)), old_file);

    env_.fail_replace = true;
    const bool refused = c.change_and_save(store_);
    env_.fail_replace = false;
    if (c.reports) {
      EXPECT_FALSE(refused);
    }
    EXPECT_EQ(ReadBytes(File(c.file)), old_file);
  }
}

TEST_F(DurabilityTest, LeftoverTemporaryFilesAreIgnoredAndReplaced) {
  // Each table file with its whole content, and beside it a torn temporary
  // file such as a crash in the middle of a save leaves.
  env_.SetUtcNow(UtcSeconds(2021, 3, 5));
  WriteCompleteAccount({MakeUserInfo(5, 1, 0x44)}, {MakeGroup(3, "three")});
  WriteBytes(File("gamemate.vx"), Bytes(MakeMate(8, UtcSeconds(2021, 3, 1))));
  WriteBytes(File("version.vx"), Bytes(MakeVersion(kAccount, kDataVersion, 9, 9)));
  // The temporary name of earlier versions, and one of this version's.
  const std::string suffixes[] = {port::kReplaceTempSuffix,
                                  std::string(port::kReplaceTempSuffix) + ".4242-7"};
  for (const SaveCase& c : kSaves) {
    for (const std::string& suffix : suffixes) {
      WriteBytes(UserDir() / (std::string(c.file) + suffix), std::string(3, '\x01'));
    }
  }
  ASSERT_TRUE(Open());
  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(store_.FindUserExtra(5)[0], 0x44);
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{0, 3, 0x6FFFFFF0, 0x6FFFFFFF}));
  EXPECT_EQ(MateIds(), (std::vector<uint32_t>{8}));
  EXPECT_EQ(store_.GetVersionInfo()->serverValue1, 9u);
  EXPECT_EQ(store_.GetMyInfo()->userId, kAccount);

  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.file);
    const std::string before = ReadBytes(File(c.file));
    ASSERT_TRUE(c.change_and_save(store_));
    EXPECT_NE(ReadBytes(File(c.file)), before);
    for (const std::string& suffix : suffixes) {
      EXPECT_FALSE(fs::exists(UserDir() / (std::string(c.file) + suffix))) << suffix;
    }
  }
}

// The new file is in place, but its directory entry may not survive a power
// cut: the save must not promise what it did not get.
TEST_F(DurabilityTest, SaveWhoseDirectoryFlushFailsReportsFalse) {
  for (const SaveCase& c : kSaves) {
    if (!c.reports) continue;
    SCOPED_TRACE(c.file);
    Open();
    env_.fail_dir_sync = true;
    const bool result = c.change_and_save(store_);
    env_.fail_dir_sync = false;
    EXPECT_FALSE(result);
    EXPECT_TRUE(c.change_and_save(store_));
  }
}

#if !defined(_WIN32)
// Links planted in the account's directory where a save writes: at the
// temporary name earlier versions used, and at the file itself. The save
// writes its own new file in its place; the links' target keeps its bytes.
TEST_F(DurabilityTest, PlantedLinksNeverReceiveASave) {
  Open();
  WriteBytes("victim", "precious");
  const fs::path victim = cwd_.path() / "victim";
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.file);
    for (const std::string& name :
         {std::string(c.file) + port::kReplaceTempSuffix, std::string(c.file)}) {
      fs::remove(File(name.c_str()));
      fs::create_symlink(victim, File(name.c_str()));
      ASSERT_TRUE(c.change_and_save(store_));
      EXPECT_EQ(ReadBytes(victim), "precious");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File(c.file))));
      EXPECT_FALSE(fs::exists(fs::symlink_status(File(name.c_str()))) &&
                   fs::is_symlink(fs::symlink_status(File(name.c_str()))));
    }
  }
  EXPECT_EQ(ReadBytes(victim), "precious");
}
#endif

}  // namespace
}  // namespace vexa::store
