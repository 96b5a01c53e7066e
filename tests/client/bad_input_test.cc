// What a careless host may pass: null pointers wherever a pointer is taken and
// ids the store does not know, through both interfaces, before and after an
// account is open. Nothing may crash (the sanitizers watch every byte read),
// every refusal is the null, zero or false result, and a call that finds
// nothing writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/client_logic.h"
#include "tests/support/fault_env.h"
#include "tests/support/null_sink.h"
#include "tests/support/temp_dir.h"
#include "vexa/testing/fake_transport.h"

namespace vexa::client {
namespace {

using vexa::testing::FakeTransport;

class BadInputTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FakeTransport::Get().Reset();
    ASSERT_TRUE(client_.Initialize(&sink_));
    if (GetParam()) {
      VersionInfo version;
      std::memset(&version, 0, sizeof(version));
      version.userId = 77;
      store_->OpenUserData(&version);
      UserRecord contact;
      std::memset(&contact, 0, sizeof(contact));
      contact.profile.userId = 5;
      store_->UpdateUserInfo(contact);
      SubGroupInfo group;
      std::memset(&group, 0, sizeof(group));
      group.groupId = 9;
      store_->AddSubGroup(group);
      env_.ClearRecord();
    }
  }

  vexa::testing::ScopedTempCwd cwd_;
  vexa::testing::FaultEnv env_;
  vexa::testing::NullSink sink_;
  CVexaClientLogicImpl client_{&env_};
  IVexaLogicManager* store_ = client_.GetLogicManager();
};

TEST_P(BadInputTest, NullPointersAreRefusedOrTakenAsEmpty) {
  EXPECT_FALSE(store_->OpenUserData(nullptr));
  EXPECT_FALSE(store_->SetMyInfo(nullptr));
  store_->SetHostData(nullptr);
  EXPECT_FALSE(store_->SubGroupNameExists(nullptr));
  EXPECT_EQ(store_->EnumUserIds(nullptr), GetParam() ? 1u : 0u);
  EXPECT_EQ(store_->EnumSubGroups(nullptr), GetParam() ? 1u : 0u);
  EXPECT_EQ(store_->EnumGameMateIds(nullptr), 0u);

  // Texts given as null are taken as empty by the store.
  store_->SetUserRemark(5, nullptr);
  store_->RenameSubGroup(9, nullptr);
  store_->AddGameMate(6, nullptr, nullptr, 1);
  EXPECT_TRUE(client_.AddRecentPlaymate(7, nullptr, nullptr, 2));
  if (GetParam()) {
    ASSERT_NE(store_->FindUserInfo(5), nullptr);
    EXPECT_EQ(store_->FindUserInfo(5)->record.remark[0], '\0');
    ASSERT_NE(store_->FindSubGroup(9), nullptr);
    EXPECT_EQ(store_->FindSubGroup(9)->name[0], '\0');
    ASSERT_NE(store_->FindGameMate(6), nullptr);
    EXPECT_EQ(store_->FindGameMate(6)->text1[0], '\0');
  }

  // Requests refuse a null text or block and send nothing.
  FakeTransport::Get().ClearSent();
  EXPECT_FALSE(client_.SetContactRemark(5, nullptr));
  EXPECT_FALSE(client_.CreateSubGroup(nullptr));
  EXPECT_FALSE(client_.ChangeSubGroupName(9, nullptr));
  EXPECT_FALSE(client_.SendChatMessage(nullptr, 64));
  EXPECT_TRUE(FakeTransport::Get().sent().empty());
}

TEST_P(BadInputTest, UnknownIdsFindNothingAndWriteNothing) {
  const uint32_t unknown = 0xFFFFFFFF;
  EXPECT_EQ(store_->FindUserInfo(unknown), nullptr);
  EXPECT_EQ(store_->FindUserProfile(unknown), nullptr);
  EXPECT_EQ(store_->FindUserExtra(unknown), nullptr);
  EXPECT_EQ(store_->FindGameMate(unknown), nullptr);
  EXPECT_EQ(store_->FindSubGroup(-1), nullptr);
  EXPECT_EQ(store_->GetChatLogPath(unknown), nullptr);
  store_->RemoveUser(unknown);
  store_->SetUserRemark(unknown, "x");
  store_->SetUserGroup(3, unknown);
  store_->RenameSubGroup(-1, "x");
  store_->RemoveGameMate(unknown);
  EXPECT_TRUE(client_.RemoveRecentPlaymate(unknown));
  EXPECT_TRUE(env_.ReplacedPaths().empty());
  EXPECT_EQ(store_->EnumUserIds(nullptr), GetParam() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(AccountOpenOrNot, BadInputTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "AccountOpen" : "NoAccount";
                         });

}  // namespace
}  // namespace vexa::client
