// The server end to end with hosts of the shipped library: the first login
// fetching the account data, a contact made through a request and its
// acceptance, chat both ways with the history written on both sides, a
// message to a non-contact refused, a second login that opens the local
// files and asks the server for nothing, and a re-login that the server does
// not hash again.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "tests/e2e/server_test_fixture.h"
#include "tests/server/raw_client.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

VersionInfo Version(const HostEvent& ready) {
  VersionInfo v;
  std::memcpy(&v, ready.bytes.data(), sizeof(v));
  return v;
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ServerEndToEndTest, FirstLoginFetchesTheAccountData) {
  LibraryHost* ann = Connect();
  ASSERT_NE(ann, nullptr);
  ASSERT_TRUE(ann->LogInAndWait(kAnn, PasswordOf(kAnn)));
  HostEvent ready;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kReady, 1, &ready));
  const VersionInfo v = Version(ready);
  EXPECT_EQ(v.status, 0u);
  EXPECT_EQ(v.userId, kAnn);
  EXPECT_EQ(v.dataVersion, 1u) << "a new account";

  // Nothing was on disk, so the data came from the server and was saved.
  IVexaLogicManager* store = ann->store();
  EXPECT_EQ(store->GetMyInfo()->userId, kAnn);
  EXPECT_STREQ(store->GetMyInfo()->body, "ann");
  EXPECT_EQ(store->EnumUserIds(nullptr), 0u);
  const fs::path dir = store->GetUserDir();
  EXPECT_EQ(fs::file_size(dir / "myinfo.vx"), sizeof(ProfileInfo));
  EXPECT_EQ(fs::file_size(dir / "version.vx"), sizeof(VersionInfo));
  EXPECT_EQ(fs::file_size(dir / "userinfo.vx"), 0u);
  // The three groups every account has, with the names the library gives
  // them: the same in this first session as after the files are read back.
  EXPECT_EQ(fs::file_size(dir / "subgroupinfo.vx"), 3 * sizeof(SubGroupInfo));
  const struct {
    int32_t id;
    const char* name;
  } fixed[] = {{kVexaGroupFriends, "\xBA\xC3\xD3\xD1"},
               {kVexaGroupOnlineAdmins, "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1"},
               {kVexaGroupRecentPlaymates, "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9"}};
  ASSERT_EQ(store->EnumSubGroups(nullptr), 3u);
  SubGroupInfo first[3];
  store->EnumSubGroups(first);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i].groupId, fixed[i].id);
    EXPECT_STREQ(first[i].name, fixed[i].name) << i;
  }
  ASSERT_TRUE(store->OpenUserData(&v)) << "the files read back";
  ASSERT_EQ(store->EnumSubGroups(nullptr), 3u);
  SubGroupInfo reloaded[3];
  store->EnumSubGroups(reloaded);
  EXPECT_EQ(std::memcmp(first, reloaded, sizeof(first)), 0);
}

TEST_F(ServerEndToEndTest, ContactAcceptedThenChatBothWaysWithHistories) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);

  ASSERT_TRUE(ann->client()->AddContact(kBob));
  HostEvent request;
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kRequest, 1, &request));
  EXPECT_EQ(request.id, kAnn);
  EXPECT_STREQ(request.bytes.c_str(), "ann") << "the requester's profile body";

  ASSERT_TRUE(bob->client()->AnswerContactRequest(kAnn, true));
  HostEvent answer;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kAnswer, 1, &answer));
  EXPECT_EQ(answer.id, kBob);
  EXPECT_EQ(answer.value, 0u) << "accepted";
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kUpdated, 1));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kUpdated, 1));
  // Each side has the other in the default group, with the other's profile.
  for (auto [host, peer, name] : {std::tuple{ann, kBob, "bob"}, std::tuple{bob, kAnn, "ann"}}) {
    const UserInfo* info = host->store()->FindUserInfo(peer);
    ASSERT_NE(info, nullptr) << peer;
    EXPECT_EQ(info->record.groupId, 0);
    EXPECT_STREQ(info->record.profile.body, name);
    EXPECT_STREQ(info->record.remark, "");
    EXPECT_NE(info->record.serverValue1, 0u) << "the time they became contacts";
  }

  // Chat both ways; each message in both histories, under its writer's name.
  ASSERT_TRUE(ann->Say(kBob, "hi <bob>"));
  HostEvent chat;
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 1, &chat));
  EXPECT_EQ(chat.id, kAnn);
  EXPECT_EQ(chat.value, 1u) << "a user's message";
  EXPECT_EQ(chat.bytes, vexa::wire::EncodeChat({1, kAnn, kBob}, "hi <bob>"));
  // The library writes the entry just after telling the host; the reply
  // comes after it.
  HistoryWith(bob, kAnn, "hi &lt;bob&gt;");
  ASSERT_TRUE(bob->Say(kAnn, "hello ann"));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChat, 1, &chat));
  EXPECT_EQ(chat.id, kBob);

  for (LibraryHost* host : {ann, bob}) {
    const uint32_t peer = host == ann ? kBob : kAnn;
    const std::string history = HistoryWith(host, peer, "hello ann");
    EXPECT_NE(history.find("<dl><dt>ann["), std::string::npos) << history;
    EXPECT_NE(history.find("hi &lt;bob&gt;</dd>"), std::string::npos) << history;
    EXPECT_NE(history.find("<dl><dt>bob["), std::string::npos) << history;
    EXPECT_LT(history.find("hi &lt;bob&gt;"), history.find("hello ann")) << "in order";
  }
  EXPECT_EQ(ann->Count(HostEvent::kChatEvent), 0u) << "delivered messages get no event";
}

TEST_F(ServerEndToEndTest, MessageToANonContactIsRefused) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(ann->Say(kBob, "may I?"));
  HostEvent event;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChatEvent, 1, &event));
  EXPECT_EQ(event.value, 2u) << "refused: not a contact";
  EXPECT_EQ(event.id, kBob);
  EXPECT_TRUE(bob->NoMore(HostEvent::kChat));
}

TEST_F(ServerEndToEndTest, SecondLoginFromLocalFilesAsksTheServerForNothing) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  MakeContacts(ann, kAnn, bob, kBob);
  const fs::path dir = ann->store()->GetUserDir();
  // What the account data would rewrite if it came again.
  const ino_t version_file = Inode(dir / "version.vx");
  const ino_t group_file = Inode(dir / "subgroupinfo.vx");
  const ino_t profile_file = Inode(dir / "myinfo.vx");

  // The same account again from another client on this machine: it takes
  // over the session and opens its files.
  LibraryHost* again = Connect();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->Login(kAnn, PasswordOf(kAnn)));
  HostEvent ready;
  ASSERT_TRUE(again->WaitForCount(HostEvent::kReady, 1, &ready));
  EXPECT_EQ(again->store()->FindUserInfo(kBob)->record.profile.userId, kBob);
  EXPECT_EQ(again->store()->EnumSubGroups(nullptr), 3u) << "the three default groups";
  EXPECT_TRUE(ann->WaitFor([](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kState && e.id == 1) return true;
    }
    return false;
  })) << "the older session is closed";

  // No account data came: none of its files was written again.
  EXPECT_TRUE(again->NoMore(HostEvent::kReady, std::chrono::milliseconds(600)));
  EXPECT_EQ(Inode(dir / "version.vx"), version_file);
  EXPECT_EQ(Inode(dir / "subgroupinfo.vx"), group_file);
  EXPECT_EQ(Inode(dir / "myinfo.vx"), profile_file);
  EXPECT_EQ(Version(ready).dataVersion, 2u) << "raised once, by the new contact";
}

// The server remembers a password it verified: the user's next login is not
// hashed again (its log line says which), `user passwd` on the running server
// ends that at once, and --credential-cache 0 turns it off.
TEST_F(ServerEndToEndTest, AReLoginIsNotHashedAgainUntilPasswdAndNeverWhenTurnedOff) {
  const auto login = [&](const std::string& password) {
    server::testing::RawClient client;
    server::testing::TlsOptions tls;
    tls.ca_file = server_->ca_file();
    if (!client.Connect(server_->port()) || !client.StartTls(tls)) return -1;
    return server::testing::LogIn(client, kAnn, password);
  };
  // The lines of accepted logins of ann whose password was `how`, once there
  // are at least `n` (the line may follow the reply by a moment).
  const auto logged = [&](const char* how, size_t n) {
    const std::string needle = "user=" + std::to_string(kAnn) +
                               " event=login logged in (client version 1, password " + how;
    size_t count = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string log = server_->Log();
      count = 0;
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        ++count;
      }
      if (count >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  };
  EXPECT_EQ(login(PasswordOf(kAnn)), 0);
  EXPECT_EQ(logged("hashed", 1), 1u);
  EXPECT_EQ(login(PasswordOf(kAnn)), 0);
  EXPECT_EQ(logged("remembered", 1), 1u);
  EXPECT_EQ(login("not-it"), 1) << "a wrong password is refused as ever";

  std::string out;
  std::string err;
  ASSERT_EQ(
      server_->Admin({"user", "passwd", "--id", std::to_string(kAnn)}, "changed\n", &out, &err), 0)
      << err;
  EXPECT_EQ(login(PasswordOf(kAnn)), 1) << "the old password, at once";
  EXPECT_EQ(login("changed"), 0);
  EXPECT_EQ(logged("hashed", 2), 2u) << "the new one was hashed";
  EXPECT_EQ(logged("remembered", 1), 1u);

  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->Log();
  ASSERT_TRUE(server_->Start({"--credential-cache", "0"})) << server_->first_line();
  const size_t hashed = logged("hashed", 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("changed"), 0);
  EXPECT_EQ(logged("hashed", hashed + 3), hashed + 3);
  EXPECT_EQ(logged("remembered", 0), 1u) << "none since the restart";
}

}  // namespace
}  // namespace vexa::testing
