// Every operation of both interfaces and every transport callback, with the
// process out of memory from its n-th allocation on, for every n the operation
// reaches: no exception leaves the library, the lock is free afterwards, no
// file is left open, and every record the store holds is whole. Its
// allocations fail through tests/support/failing_new, which replaces the
// program's operator new, so it stays a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/client/client_fixture.h"
#include "tests/support/failing_new.h"

namespace {

// Armed: the allocation numbered fail_from (counting from 0 at arming) and
// every later one on this thread fail.
thread_local bool g_armed = false;
thread_local long g_fail_from = 0;
thread_local long g_count = 0;

bool FailFromTheNth() {
  return g_armed && g_count++ >= g_fail_from;
}

}  // namespace

namespace vexa::client::testing {
namespace {

// The process's open descriptors where the system lists them (Linux), else 0.
// Under Wine a handle left open shows instead when the next run removes the
// account's files.
int OpenDescriptors() {
#if defined(__linux__)
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
#else
  return 0;
#endif
}

struct Operation {
  const char* name;
  std::function<void()> call;
};

class AllocFailureTest : public ClientTest {
 protected:
  void SetUp() override { Start(); }

  // The account every run starts from, on a disk of nothing else.
  void Prepare() {
    std::filesystem::remove_all(cwd_.path() / "Vexa");
    OpenAccount(1);
    StoreContact(5, "Alice");
    StoreGroup(7, "Seven");
    store_->AddGameMate(8, "mate", "room", 0);
    store_->SaveUserInfos();
    store_->SaveSubGroups();
    store_->AppendChatLog(5, "me", "first");
    timeline_.Clear();
    transport_.ClearSent();
  }

  // Every record whole: each key finds a record that carries it.
  void ExpectWholeRecords() {
    std::vector<uint32_t> ids(store_->EnumUserIds(nullptr));
    store_->EnumUserIds(ids.data());
    for (uint32_t id : ids) {
      ASSERT_NE(store_->FindUserInfo(id), nullptr);
      EXPECT_EQ(store_->FindUserInfo(id)->record.profile.userId, id);
    }
    std::vector<SubGroupInfo> groups(store_->EnumSubGroups(nullptr));
    store_->EnumSubGroups(groups.data());
    for (const SubGroupInfo& g : groups)
      EXPECT_EQ(store_->FindSubGroup(g.groupId)->groupId, g.groupId);
    std::vector<uint32_t> mates(store_->EnumGameMateIds(nullptr));
    store_->EnumGameMateIds(mates.data());
    for (uint32_t id : mates) EXPECT_EQ(store_->FindGameMate(id)->userId, id);
  }
};

TEST_F(AllocFailureTest, NoOperationLetsAFailedAllocationOut) {
  IVexaLogicManager* s = client_->GetLogicManager();
  IVexaClient* c = client_.get();
  // Straight to the client: the fake transport's own copy of the payload
  // would be an allocation outside the library.
  auto receive = [this](uint16_t main, uint16_t sub, std::string payload) {
    return [this, main, sub, payload] {
      PacketHeader header{};
      header.mainType = main;
      header.subType = sub;
      client_->OnReceive(&header, payload.data(), static_cast<uint32_t>(payload.size()));
    };
  };
  const std::string chat = Chat(1, 1, 5, std::string("hi\0", 3));
  const VersionInfo version = {0, 1, 1, 0, 0};
  const ProfileInfo profile = {1, "Me"};
  const HostData host = {};
  UserRecord record;
  std::memcpy(&record, Contact(9, "Bob").data(), sizeof(record));
  const SubGroupInfo group = {9, "Nine"};
  uint32_t ids[16];
  SubGroupInfo groups[16];
  const Operation operations[] = {
      // IVexaClient.
      {"Login", [c] { c->Login(LoginData{}); }},
      {"RequestAccountData", [c] { c->RequestAccountData(); }},
      {"AddContact", [c] { c->AddContact(9); }},
      {"AnswerContactRequest", [c] { c->AnswerContactRequest(9, true); }},
      {"SetContactRemark", [c] { c->SetContactRemark(5, "pal"); }},
      {"DeleteContact", [c] { c->DeleteContact(5); }},
      {"SendSessionValue", [c] { c->SendSessionValue(3); }},
      {"AddRecentPlaymate", [c] { c->AddRecentPlaymate(9, "a", "b", 1); }},
      {"RemoveRecentPlaymate", [c] { c->RemoveRecentPlaymate(8); }},
      {"SendChatMessage",
       [c, &chat] {
         c->SendChatMessage(reinterpret_cast<const ChatMessage*>(chat.data()),
                            static_cast<uint32_t>(chat.size()));
       }},
      {"CreateSubGroup", [c] { c->CreateSubGroup("New"); }},
      {"ChangeSubGroupName", [c] { c->ChangeSubGroupName(7, "Renamed"); }},
      {"DeleteSubGroup", [c] { c->DeleteSubGroup(7); }},
      {"MoveContactToSubGroup", [c] { c->MoveContactToSubGroup(5, 7); }},
      {"SendRelayData", [c] { c->SendRelayData(RelayBlock{}); }},
      {"SendRelayValue", [c] { c->SendRelayValue(2); }},
      // IVexaLogicManager.
      {"GetHostData", [s] { s->GetHostData(); }},
      {"GetVersionInfo", [s] { s->GetVersionInfo(); }},
      {"GetMyInfo", [s] { s->GetMyInfo(); }},
      {"FindSubGroup", [s] { s->FindSubGroup(7); }},
      {"EnumSubGroups", [s, &groups] { s->EnumSubGroups(groups); }},
      {"EnumUserIds", [s, &ids] { s->EnumUserIds(ids); }},
      {"FindUserInfo", [s] { s->FindUserInfo(5); }},
      {"FindGameMate", [s] { s->FindGameMate(8); }},
      {"EnumGameMateIds", [s, &ids] { s->EnumGameMateIds(ids); }},
      {"GetChatLogPath", [s] { s->GetChatLogPath(5); }},
      {"GetUserDir", [s] { s->GetUserDir(); }},
      {"SetHostData", [s, &host] { s->SetHostData(&host); }},
      {"OpenUserData", [s, &version] { s->OpenUserData(&version); }},
      {"SetMyInfo", [s, &profile] { s->SetMyInfo(&profile); }},
      {"FindUserProfile", [s] { s->FindUserProfile(5); }},
      {"UpdateUserInfo", [s, &record] { s->UpdateUserInfo(record); }},
      {"RemoveUser", [s] { s->RemoveUser(5); }},
      {"SetUserRemark", [s] { s->SetUserRemark(5, "pal"); }},
      {"SubGroupNameExists", [s] { s->SubGroupNameExists("Seven"); }},
      {"AddSubGroup", [s, &group] { s->AddSubGroup(group); }},
      {"SetUserGroup", [s] { s->SetUserGroup(7, 5); }},
      {"RenameSubGroup", [s] { s->RenameSubGroup(7, "Renamed"); }},
      {"FindUserExtra", [s] { s->FindUserExtra(5); }},
      {"SaveUserInfos", [s] { s->SaveUserInfos(); }},
      {"SaveMyInfo", [s] { s->SaveMyInfo(); }},
      {"SaveSubGroups", [s] { s->SaveSubGroups(); }},
      {"SaveVersionInfo", [s] { s->SaveVersionInfo(); }},
      {"AddGameMate", [s] { s->AddGameMate(9, "a", "b", 1); }},
      {"RemoveGameMate", [s] { s->RemoveGameMate(8); }},
      // The transport's callbacks, with every pair that does something.
      {"OnConnect", [this] { client_->OnConnect(2); }},
      {"OnDisconnect", [this] { client_->OnDisconnect(0); }},
      {"Account/1", receive(0, 1, Version(0, 1, 1))},
      {"Account/2", receive(0, 2, Group(9, "Nine") + Group(10, "Ten"))},
      {"Account/3", receive(0, 3, Profile(1, "Me"))},
      {"Account/4", receive(0, 4, Contact(9, "Bob"))},
      {"Account/5", receive(0, 5, Contact(9, "Bob") + Contact(10, "Carol"))},
      {"Account/7", receive(0, 7, Contact(9, "Bob") + Contact(10, "Carol"))},
      {"Contact/0", receive(1, 0, U32(9) + Zeros(116))},
      {"Contact/2", receive(1, 2, U32(9) + U32(0) + "no terminator")},
      {"Contact/4", receive(1, 4, U32(5))},
      {"Contact/5", receive(1, 5, Group(9, "Nine"))},
      {"Chat/0", receive(2, 0, Chat(1, 5, 1, "no terminator"))},
      {"Chat/1", receive(2, 1, "x")},
      {"Relay/1", receive(5, 1, Zeros(88))},
      {"Relay/2", receive(5, 2, U32(4))},
  };
  vexa::testing::SetAllocationFilter(FailFromTheNth);
  int allocating = 0;  // operations that allocate, and so were made to fail
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    long reached = 0;
    for (long fail_from = 0; fail_from < 1000; ++fail_from) {
      Prepare();
      const int descriptors = OpenDescriptors();
      bool escaped = false;
      g_count = 0;
      g_fail_from = fail_from;
      g_armed = true;
      try {
        op.call();
      } catch (...) {
        escaped = true;
      }
      g_armed = false;
      reached = g_count;
      ASSERT_FALSE(escaped) << "with allocation " << fail_from << " failing";
      EXPECT_EQ(OpenDescriptors(), descriptors) << "with allocation " << fail_from << " failing";
      EXPECT_TRUE(client_->SendSessionValue(1)) << "the lock must be free";
      ExpectWholeRecords();
      if (g_count <= fail_from) break;  // the operation ran without a failure
    }
    EXPECT_LT(reached, 1000);
    if (reached > 0) ++allocating;
  }
  EXPECT_GT(allocating, 0) << "no allocation was counted: operator new is not the test's";
}

}  // namespace
}  // namespace vexa::client::testing
