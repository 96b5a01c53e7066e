// Contacts end to end with hosts of the shipped library: a request refused,
// the remark and the groups (create, rename, move, delete) as the server
// keeps them, a request and a message that wait for the next login, and
// presence both ways between host processes that come and go.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/e2e/server_test_fixture.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

ino_t Inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const SubGroupInfo* GroupNamed(IVexaLogicManager* store, const char* name) {
  std::vector<SubGroupInfo> groups(store->EnumSubGroups(nullptr));
  store->EnumSubGroups(groups.data());
  for (const SubGroupInfo& g : groups) {
    if (std::strcmp(g.name, name) == 0) return store->FindSubGroup(g.groupId);
  }
  return nullptr;
}

TEST_F(ServerEndToEndTest, ARefusedRequestMakesNoContact) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* cy = LogIn(kCy);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(cy, nullptr);
  ASSERT_TRUE(ann->client()->AddContact(kCy));
  ASSERT_TRUE(cy->WaitForCount(HostEvent::kRequest, 1));
  ASSERT_TRUE(cy->client()->AnswerContactRequest(kAnn, false));
  HostEvent answer;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kAnswer, 1, &answer));
  EXPECT_EQ(answer.id, kCy);
  EXPECT_EQ(answer.value, 2u) << "refused by the user";
  EXPECT_TRUE(ann->NoMore(HostEvent::kUpdated));
  EXPECT_EQ(ann->store()->FindUserInfo(kCy), nullptr);
  EXPECT_EQ(cy->store()->FindUserInfo(kAnn), nullptr);

  // A request to oneself and one to nobody are answered with their codes.
  ASSERT_TRUE(ann->client()->AddContact(kAnn));
  ASSERT_TRUE(ann->client()->AddContact(4242));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kAnswer, 3));
  const std::vector<HostEvent> events = ann->events();
  std::vector<uint32_t> codes;
  for (const HostEvent& e : events) {
    if (e.kind == HostEvent::kAnswer) codes.push_back(e.value);
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{2, 4, 3}));
}

TEST_F(ServerEndToEndTest, RemarkAndGroupsAreKeptByTheServer) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  MakeContacts(ann, kAnn, bob, kBob);

  ASSERT_TRUE(ann->client()->CreateSubGroup("team"));
  ASSERT_TRUE(ann->client()->CreateSubGroup("old"));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kGroupAdded, 2));
  const SubGroupInfo* team = GroupNamed(ann->store(), "team");
  const SubGroupInfo* old = GroupNamed(ann->store(), "old");
  ASSERT_NE(team, nullptr);
  ASSERT_NE(old, nullptr);
  const int32_t team_id = team->groupId;
  const int32_t old_id = old->groupId;
  EXPECT_NE(team_id, 0);
  EXPECT_NE(team_id, old_id);

  ASSERT_TRUE(ann->client()->MoveContactToSubGroup(kBob, team_id));
  ASSERT_TRUE(ann->client()->SetContactRemark(kBob, "buddy"));
  ASSERT_TRUE(ann->client()->ChangeSubGroupName(team_id, "crew"));
  ASSERT_TRUE(ann->client()->DeleteSubGroup(old_id));
  // A request the server answers, so the ones before it are done.
  ASSERT_TRUE(ann->client()->CreateSubGroup("last"));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kGroupAdded, 3));

  LibraryHost* fresh = LogInFresh(kAnn);
  ASSERT_NE(fresh, nullptr);
  IVexaLogicManager* store = fresh->store();
  EXPECT_EQ(store->EnumSubGroups(nullptr), 5u) << "crew and last, and the three fixed ones";
  ASSERT_NE(GroupNamed(store, "crew"), nullptr);
  EXPECT_EQ(GroupNamed(store, "crew")->groupId, team_id);
  EXPECT_EQ(GroupNamed(store, "old"), nullptr);
  const UserInfo* info = store->FindUserInfo(kBob);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->record.groupId, team_id);
  EXPECT_STREQ(info->record.remark, "buddy");
  // bob's side is his own.
  EXPECT_STREQ(bob->store()->FindUserInfo(kAnn)->record.remark, "");
  EXPECT_EQ(bob->store()->FindUserInfo(kAnn)->record.groupId, 0);
  HostEvent ready;
  ASSERT_TRUE(fresh->WaitForCount(HostEvent::kReady, 1, &ready));
  VersionInfo v;
  std::memcpy(&v, ready.bytes.data(), sizeof(v));
  EXPECT_EQ(v.dataVersion, 9u) << "from 1: contact, 3 groups, move, remark, rename, delete";
}

TEST_F(ServerEndToEndTest, ARequestAndAMessageWaitForTheNextLogin) {
  LibraryHost* ann = LogIn(kAnn);
  ASSERT_NE(ann, nullptr);
  {
    // bob, in a program of his own on this machine, becomes ann's contact
    // and quits.
    std::unique_ptr<ChildProcess> bob = StartChild(kBob, /*accept=*/true);
    ASSERT_TRUE(ann->client()->AddContact(kBob));
    ASSERT_TRUE(bob->WaitForLine("updated 1001"));
    ASSERT_TRUE(ann->WaitForCount(HostEvent::kUpdated, 1));
    bob->Stop(SIGKILL);
  }
  ASSERT_TRUE(ann->WaitFor([](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kRelayValue && e.id == kBob && e.value == 0) return true;
    }
    return false;
  })) << "bob is offline";

  ASSERT_TRUE(ann->Say(kBob, "while you were away"));
  HostEvent queued;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChatEvent, 1, &queued));
  EXPECT_EQ(queued.value, 1u) << "queued for bob's next login";
  EXPECT_EQ(queued.id, kBob);
  ASSERT_TRUE(ann->client()->AddContact(kCy));  // cy has never logged in

  // bob again, from his files on this machine: ready at once, then the
  // message; his files are not fetched again.
  fs::path bob_dir;
  for (const fs::directory_entry& entry : fs::directory_iterator("Vexa")) {
    if (!fs::equivalent(entry.path(), ann->store()->GetUserDir())) bob_dir = entry.path();
  }
  ASSERT_FALSE(bob_dir.empty());
  const ino_t version_file = Inode(bob_dir / "version.vx");
  ASSERT_NE(version_file, 0u);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(bob, nullptr);
  HostEvent chat;
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 1, &chat));
  EXPECT_EQ(chat.id, kAnn);
  EXPECT_NE(HistoryWith(bob, kAnn, "while you were away").find("<dl><dt>ann["), std::string::npos)
      << "ann is in bob's contact table, so the message is in his history";
  EXPECT_EQ(Inode(bob_dir / "version.vx"), version_file) << "no account data was fetched";

  // cy on a fresh machine: the account data first, then ann's request.
  LibraryHost* cy = LogInFresh(kCy);
  ASSERT_NE(cy, nullptr);
  HostEvent request;
  ASSERT_TRUE(cy->WaitForCount(HostEvent::kRequest, 1, &request));
  EXPECT_EQ(request.id, kAnn);
  EXPECT_STREQ(request.bytes.c_str(), "ann");
  EXPECT_TRUE(bob->NoMore(HostEvent::kChat)) << "delivered once";
}

TEST_F(ServerEndToEndTest, PresenceBothWaysBetweenHostProcesses) {
  LibraryHost* ann_here = LogIn(kAnn);
  LibraryHost* bob_here = LogIn(kBob);
  ASSERT_NE(ann_here, nullptr);
  ASSERT_NE(bob_here, nullptr);
  MakeContacts(ann_here, kAnn, bob_here, kBob);

  // Both as programs of their own (each takes over the session above).
  std::unique_ptr<ChildProcess> ann = StartChild(kAnn);
  std::unique_ptr<ChildProcess> bob = StartChild(kBob);
  EXPECT_TRUE(ann->WaitForLine("relay 1002 1")) << "ann sees bob come online";
  EXPECT_TRUE(bob->WaitForLine("relay 1001 1")) << "bob sees that ann is online";
  ASSERT_EQ(ann->Stop(SIGKILL), -SIGKILL);
  EXPECT_TRUE(bob->WaitForLine("relay 1001 0")) << "bob sees ann go";
  ann = StartChild(kAnn);
  EXPECT_TRUE(bob->WaitForLine("relay 1001 1")) << "and come back";
  EXPECT_TRUE(ann->WaitForLine("relay 1002 1"));
  ASSERT_EQ(bob->Stop(SIGKILL), -SIGKILL);
  EXPECT_TRUE(ann->WaitForLine("relay 1002 0")) << "ann sees bob go";
}

}  // namespace
}  // namespace vexa::testing
