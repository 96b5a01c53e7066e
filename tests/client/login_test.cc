// Login end to end over the fake transport: the first login on an empty
// machine, which fetches the account data and writes the files, and a later
// one, which opens those files without asking the server; and login replies
// that are refused or malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/client_fixture.h"

namespace vexa::client::testing {
namespace {

using vexa::testing::ReadBytes;
using vexa::testing::SentMessage;
using Calls = std::vector<std::string>;

constexpr uint32_t kUser = 1234;
const std::string kFriendsName = "\xBA\xC3\xD3\xD1";

LoginData SomeLogin() {
  LoginData login;
  for (size_t i = 0; i < sizeof(login.bytes); ++i) login.bytes[i] = static_cast<uint8_t>(i);
  return login;
}

class LoginTest : public ClientTest {
 protected:
  // What the server sends after Session/0 for this account.
  void ServeAccountData() {
    Receive(0, 2, Group(-4, "Work") + Group(7, "Seven"));
    Receive(0, 3, Profile(kUser, "Me"));
    Receive(0, 5, Contact(30, "C30", 7) + Contact(10, "C10"));
    Receive(0, 6, Contact(20, "C20", -4));
    Receive(0, 7, Contact(40, "C40"));
  }
  std::string File(const char* name) { return ReadBytes(UserDir() / name); }
};

TEST_F(LoginTest, FirstLoginFetchesTheAccountDataAndWritesItsFiles) {
  Start();
  ASSERT_TRUE(client_->Login(SomeLogin()));
  std::vector<SentMessage> sent = transport_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].main(), 0);
  EXPECT_EQ(sent[0].sub(), 1);
  const LoginData login = SomeLogin();
  EXPECT_EQ(sent[0].payload, std::string(reinterpret_cast<const char*>(&login), 72));

  const std::string version = Version(0, kUser, 3);
  Receive(0, 1, version);
  // Nothing on disk: the client asks for the data and the host waits.
  sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].main(), 4);
  EXPECT_EQ(sent[1].sub(), 0);
  EXPECT_TRUE(sent[1].payload_null);
  EXPECT_EQ(sink_.calls(), 0);
  EXPECT_TRUE(timeline_.events().empty());
  ASSERT_TRUE(std::filesystem::is_directory(UserDir() / "chat"));

  ServeAccountData();
  EXPECT_EQ(timeline_.whats(), (Calls{"save subgroupinfo.vx", "save myinfo.vx", "save userinfo.vx",
                                      "save version.vx", ReadyCall(version)}));
  EXPECT_EQ(transport_.sent().size(), 2u);

  // The files hold the records in key order, as they came.
  EXPECT_EQ(File("subgroupinfo.vx"), Group(-4, "Work") + Group(7, "Seven"));
  EXPECT_EQ(File("myinfo.vx"), Profile(kUser, "Me"));
  EXPECT_EQ(File("userinfo.vx"), Contact(10, "C10") + Zeros(88) + Contact(20, "C20", -4) +
                                     Zeros(88) + Contact(30, "C30", 7) + Zeros(88) +
                                     Contact(40, "C40") + Zeros(88));
  EXPECT_EQ(File("version.vx"), version);
  EXPECT_EQ(store_->EnumUserIds(nullptr), 4u);
}

TEST_F(LoginTest, LaterLoginOpensTheLocalFilesWithoutAskingTheServer) {
  Start();
  Receive(0, 1, Version(0, kUser, 3));
  ServeAccountData();
  const std::string files = File("userinfo.vx") + File("subgroupinfo.vx") + File("myinfo.vx");

  // The host process starts again in the same directory.
  client_.reset();
  transport_.Reset();
  timeline_.Clear();
  client_ = std::make_unique<CVexaClientLogicImpl>(&env_);
  store_ = client_->store();
  Start();
  // Another data version: the local files still count, the received record
  // becomes the version record, and the host gets it at once.
  const std::string version = Version(0, kUser, 4, 0xAAAA, 0xBBBB);
  Receive(0, 1, version);
  EXPECT_EQ(timeline_.whats(), Calls{ReadyCall(version)});
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(store_->GetVersionInfo()), 20), version);
  EXPECT_EQ(store_->EnumUserIds(nullptr), 4u);
  ASSERT_NE(store_->FindUserInfo(20), nullptr);
  EXPECT_EQ(store_->FindUserInfo(20)->record.groupId, -4);
  ASSERT_NE(store_->FindSubGroup(0), nullptr);
  EXPECT_EQ(store_->FindSubGroup(0)->name, kFriendsName);
  EXPECT_STREQ(store_->GetMyInfo()->body, "Me");
  // Opening writes nothing.
  EXPECT_EQ(File("userinfo.vx") + File("subgroupinfo.vx") + File("myinfo.vx"), files);
}

TEST_F(LoginTest, IncompleteLocalDataIsFetchedAgain) {
  Start();
  Receive(0, 1, Version(0, kUser, 3));
  ServeAccountData();
  std::filesystem::remove(UserDir() / "subgroupinfo.vx");
  timeline_.Clear();
  transport_.ClearSent();
  Receive(0, 1, Version(0, kUser, 3));
  ASSERT_EQ(transport_.sent().size(), 1u);
  EXPECT_EQ(transport_.sent()[0].main(), 4);
  EXPECT_TRUE(timeline_.events().empty());
}

TEST_F(LoginTest, RefusedOrMalformedRepliesHaveNoEffect) {
  Start();
  const std::string replies[] = {
      Version(5, kUser, 3),          Version(1, kUser, 3),
      Version(0x80000000, kUser, 3), Version(0, kUser, 3).substr(0, 19),
      Version(0, kUser, 3) + "x",    "",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply.size());
    EXPECT_EQ(Receive(0, 1, reply), 0);
  }
  EXPECT_EQ(store_->GetUserDir(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(cwd_.path() / "Vexa" / "chat"));
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.path() / "Vexa"));
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_EQ(sink_.calls(), 0);
}

// The account data may be asked for again at any time; each last batch tells
// the host, and only the last batch writes the contact and version files.
TEST_F(LoginTest, EveryLastBatchTellsTheHostAndOnlyItSaves) {
  Start();
  const std::string version = Version(0, kUser, 3);
  Receive(0, 1, version);
  ServeAccountData();
  timeline_.Clear();
  Receive(0, 5, Contact(50, "C50"));
  Receive(0, 6, Contact(60, "C60"));
  EXPECT_TRUE(timeline_.events().empty());
  Receive(0, 7, "");
  EXPECT_EQ(timeline_.whats(), (Calls{"save userinfo.vx", "save version.vx", ReadyCall(version)}));
  EXPECT_EQ(File("userinfo.vx").size(), 6u * 252);
}

}  // namespace
}  // namespace vexa::client::testing
