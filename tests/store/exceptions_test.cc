// A failed allocation inside the Env (a read, a save, a history append) never
// leaves the store's operations: each ends as that step's failure would, the
// files stay whole old versions, and the store goes on working.
#include <atomic>
#include <functional>
#include <new>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

using vexa::testing::FaultEnv;

// The fixture's account (kAccount) and data version.
constexpr uint32_t kAccount = 1;
constexpr uint32_t kDataVersion = 7;

struct ThrowCase {
  const char* operation;
  std::atomic<bool> FaultEnv::*fault;
  // Calls the operation; returns whether its result is the one of the failed
  // step (operations without a result return true).
  std::function<bool(VexaLogicManager&)> call;
};

bool Refused(bool result) {
  return !result;
}

const ThrowCase kThrowCases[] = {
    // Saves.
    {"SaveUserInfos", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) { return Refused(s.SaveUserInfos()); }},
    {"SaveSubGroups", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) { return Refused(s.SaveSubGroups()); }},
    {"SaveMyInfo", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) { return Refused(s.SaveMyInfo()); }},
    {"SetMyInfo", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       const ProfileInfo p = MakeProfile(kAccount, "renamed");
       // The copy stays in memory, as with any failed save.
       return Refused(s.SetMyInfo(&p)) && std::string(s.GetMyInfo()->body) == "renamed";
     }},
    {"SaveVersionInfo", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.SaveVersionInfo();
       return true;
     }},
    {"RemoveUser", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.RemoveUser(5);
       return s.FindUserInfo(5) == nullptr;
     }},
    {"SetUserRemark", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.SetUserRemark(5, "pal");
       return std::string(s.FindUserInfo(5)->record.remark) == "pal";
     }},
    {"SetUserGroup", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.SetUserGroup(9, 5);
       return s.FindUserInfo(5)->record.groupId == 9;
     }},
    {"RenameSubGroup", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.RenameSubGroup(3, "renamed");
       return std::string(s.FindSubGroup(3)->name) == "renamed";
     }},
    {"RemoveSubGroup", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.RemoveSubGroup(3);
       return s.FindSubGroup(3) == nullptr;
     }},
    {"AddGameMate", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.AddGameMate(12, "a", "b", 1);
       return s.FindGameMate(12) != nullptr;
     }},
    {"RemoveGameMate", &FaultEnv::throw_in_replace,
     [](VexaLogicManager& s) {
       s.RemoveGameMate(8);
       return s.FindGameMate(8) == nullptr;
     }},
    // A history append: the entry is lost.
    {"AppendChatLog", &FaultEnv::throw_in_append,
     [](VexaLogicManager& s) {
       s.AppendChatLog(5, "me", "lost");
       return true;
     }},
    // Reads: an open that cannot read opens no account, so nothing read in
    // part is ever written back.
    {"OpenUserData", &FaultEnv::throw_in_read,
     [](VexaLogicManager& s) {
       const VersionInfo v = MakeVersion(kAccount, kDataVersion);
       return Refused(s.OpenUserData(&v)) && s.GetUserDir() == nullptr &&
              s.EnumUserIds(nullptr) == 0 && s.EnumSubGroups(nullptr) == 0 &&
              s.EnumGameMateIds(nullptr) == 0 && Bytes(*s.GetVersionInfo()) == Bytes(v);
     }},
    {"LoadUserInfos", &FaultEnv::throw_in_read,
     [](VexaLogicManager& s) { return Refused(s.LoadUserInfos()); }},
    {"LoadSubGroups", &FaultEnv::throw_in_read,
     [](VexaLogicManager& s) { return Refused(s.LoadSubGroups()); }},
    {"LoadGameMates", &FaultEnv::throw_in_read,
     [](VexaLogicManager& s) {
       s.LoadGameMates();
       return s.EnumGameMateIds(nullptr) == 0;
     }},
};

class StoreExceptionsTest : public StoreTest {
 protected:
  // A complete account with a contact, a group, a playmate and a history.
  void SetUp() override {
    env_.SetUtcNow(UtcSeconds(2021, 3, 5));
    WriteCompleteAccount({MakeUserInfo(5, 1, 0x44)}, {MakeGroup(3, "three")});
    WriteBytes(File("gamemate.vx"), Bytes(MakeMate(8, UtcSeconds(2021, 3, 1))));
    WriteBytes(File("version.vx"), Bytes(MakeVersion(kAccount, kDataVersion)));
    ASSERT_TRUE(Open(kAccount, kDataVersion));
    store_.AppendChatLog(5, "me", "kept");
  }

  // Every file of the account, by name.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    for (const char* name : {"myinfo.vx", "userinfo.vx", "subgroupinfo.vx", "gamemate.vx",
                             "version.vx", "chat/5.html"}) {
      files[name] = ReadBytes(File(name));
    }
    return files;
  }
};

TEST_F(StoreExceptionsTest, ThrowingEnvEndsEachOperationAsAFailedStep) {
  for (const ThrowCase& c : kThrowCases) {
    SCOPED_TRACE(c.operation);
    SetUp();
    const auto before = Files();
    env_.*c.fault = true;
    bool as_failed = false;
    EXPECT_NO_THROW(as_failed = c.call(store_));
    env_.*c.fault = false;
    EXPECT_TRUE(as_failed);
    EXPECT_EQ(Files(), before) << "every file is its old whole version";
    // Nothing was left half done: the lock is free and the store saves.
    ASSERT_TRUE(Open());
    EXPECT_TRUE(store_.SaveUserInfos());
  }
}

}  // namespace
}  // namespace vexa::store
