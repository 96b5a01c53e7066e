// The storage contract, run on every backend a program instantiates it with
// (see storage_contract.h): users, contacts, groups, requests, the outbox and
// data versions, online marks per node, disabled and removed users,
// broadcasts and account changes; batches and steps that keep or undo; texts
// bound as data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/accounts/rules.h"
#include "server/admin/admin.h"
#include "tests/server/storage_contract.h"

namespace vexa::server::testing {

void StorageContractTest::SetUp() {
  s_ = GetParam().open();
  ASSERT_NE(s_, nullptr);
  for (uint32_t id : {1u, 2u, 3u}) {
    ASSERT_TRUE(s_->AddUser(MakeProfile(id, "user" + std::to_string(id)), TestPassword(1)));
  }
}

namespace {

TEST_P(StorageContractTest, UsersKeepProfilePasswordAndSessionState) {
  EXPECT_FALSE(s_->AddUser(MakeProfile(1, "again"), TestPassword(9))) << "the id is taken";
  ASSERT_TRUE(s_->FindProfile(1).has_value());
  EXPECT_STREQ(s_->FindProfile(1)->body, "user1") << "the first profile stays";
  EXPECT_FALSE(s_->FindProfile(99).has_value());
  EXPECT_FALSE(s_->FindPassword(99).has_value());

  ASSERT_TRUE(s_->SetPassword(2, TestPassword(5)));
  const std::optional<PasswordRecord> stored = s_->FindPassword(2);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->iterations, 7u);
  EXPECT_EQ(stored->salt, TestPassword(5).salt);
  EXPECT_EQ(stored->hash, TestPassword(5).hash);
  EXPECT_FALSE(s_->SetPassword(99, TestPassword(5)));

  ProfileInfo renamed = MakeProfile(3, "Cyrus");
  renamed.body[100] = 'x';  // the whole body is kept, not only the name
  ASSERT_TRUE(s_->SetProfile(renamed));
  const ProfileInfo stored_profile = *s_->FindProfile(3);
  EXPECT_EQ(std::memcmp(&stored_profile, &renamed, sizeof(renamed)), 0);

  s_->SetOnline(1, true, 1234, kDefaultNode);
  s_->SetSessionValue(1, 77);
  s_->SetRelayValue(1, 88);
  s_->AddContact(1, 2, TestHead(1, "", 0));
  std::vector<UserSummary> users = s_->ListUsers();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].profile.userId, 1u);
  EXPECT_TRUE(users[0].online);
  EXPECT_EQ(users[0].session_value, 77u);
  EXPECT_EQ(users[0].relay_value, 88u);
  EXPECT_EQ(users[0].last_login, 1234);
  EXPECT_EQ(users[0].contacts, 1u);
  EXPECT_FALSE(users[1].online);

  // A new session starts with fresh values; everyone goes offline at once.
  s_->SetOnline(1, true, 2000, kDefaultNode);
  EXPECT_EQ(s_->ListUsers()[0].session_value, 0u);
  s_->ClearOnline(kDefaultNode);
  EXPECT_FALSE(s_->ListUsers()[0].online);
}

TEST_P(StorageContractTest, EachNodeMarksAndClearsItsOwnUsersAlone) {
  const auto online = [&] {
    std::string marks;
    for (const UserSummary& user : s_->ListUsers()) marks += user.online ? '+' : '-';
    return marks;
  };
  s_->SetOnline(1, true, 100, "a");
  s_->SetOnline(2, true, 100, "b");
  s_->SetOnline(3, true, 100, "b");
  s_->SetOnline(1, false, 0, "b");
  EXPECT_EQ(online(), "+++") << "1 is a's";
  s_->ClearOnline("a");
  EXPECT_EQ(online(), "-++") << "a starts again: b's users stay";
  s_->SetOnline(2, true, 200, "a");  // 2 logs in again, on a
  s_->SetOnline(2, false, 0, "b");   // and its old session on b ends after that
  EXPECT_EQ(online(), "-++");
  s_->ClearOnline("b");
  EXPECT_EQ(online(), "-+-");
  s_->SetOnline(2, false, 0, "a");
  EXPECT_EQ(online(), "---");
}

TEST_P(StorageContractTest, DataVersionStartsAtOneAndRises) {
  EXPECT_EQ(s_->DataVersion(1), 1u);
  s_->RaiseDataVersion(1);
  s_->RaiseDataVersion(1);
  EXPECT_EQ(s_->DataVersion(1), 3u);
  EXPECT_EQ(s_->DataVersion(2), 1u);
  EXPECT_EQ(s_->DataVersion(99), 0u) << "unknown user";
  // Set as given, and raised in 32 bits as the wire carries it.
  s_->SetDataVersion(2, 0xFFFFFFFEu);
  s_->RaiseDataVersion(2);
  EXPECT_EQ(s_->DataVersion(2), 0xFFFFFFFFu);
  s_->RaiseDataVersion(2);
  EXPECT_EQ(s_->DataVersion(2), 0u);
  s_->RaiseDataVersion(2);
  EXPECT_EQ(s_->DataVersion(2), 1u);
  s_->SetDataVersion(99, 5);
  EXPECT_EQ(s_->DataVersion(99), 0u) << "still unknown";
}

TEST_P(StorageContractTest, ContactsArePerOwner) {
  s_->AddContact(1, 3, TestHead(10, "third", 4));
  s_->AddContact(1, 2, TestHead(11, "", 0));
  s_->AddContact(2, 1, TestHead(11, "mine", 0));
  EXPECT_EQ(s_->ListContactIds(1), (std::vector<uint32_t>{2, 3})) << "by id";
  EXPECT_EQ(s_->CountContacts(1), 2u);
  EXPECT_EQ(s_->CountContacts(3), 0u);

  const std::vector<UserRecord> records = s_->ListContacts(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].serverValue1, 10u);
  EXPECT_EQ(records[1].serverValue2, 0u);
  EXPECT_STREQ(records[1].remark, "third");
  EXPECT_EQ(records[1].groupId, 4);
  EXPECT_EQ(records[1].profile.userId, 3u);
  EXPECT_STREQ(records[1].profile.body, "user3");

  EXPECT_TRUE(s_->SetRemark(1, 2, "new"));
  EXPECT_EQ(s_->FindContact(1, 2)->remark, "new");
  EXPECT_EQ(s_->FindContact(2, 1)->remark, "mine") << "the other side's remark is its own";
  EXPECT_FALSE(s_->SetRemark(1, 99, "x"));
  EXPECT_TRUE(s_->SetContactGroup(1, 2, 4));
  EXPECT_TRUE(s_->GroupHasContacts(1, 4));
  EXPECT_FALSE(s_->GroupHasContacts(2, 4));
  EXPECT_FALSE(s_->SetContactGroup(3, 1, 4)) << "3 has no contact 1";

  EXPECT_TRUE(s_->RemoveContact(1, 3));
  EXPECT_FALSE(s_->RemoveContact(1, 3));
  EXPECT_FALSE(s_->FindContact(1, 3).has_value());
}

TEST_P(StorageContractTest, GroupIdsAreNewForEveryGroupAndNeverReused) {
  EXPECT_EQ(s_->AddGroup(1, "a", accounts::kLastGroupId), 1);
  EXPECT_EQ(s_->AddGroup(1, "b", accounts::kLastGroupId), 2);
  EXPECT_EQ(s_->AddGroup(2, "a", accounts::kLastGroupId), 1) << "ids per owner";
  EXPECT_TRUE(s_->RemoveGroup(1, 2));
  EXPECT_EQ(s_->AddGroup(1, "c", accounts::kLastGroupId), 3) << "2 is not handed out again";
  EXPECT_FALSE(s_->AddGroup(99, "x", accounts::kLastGroupId).has_value()) << "no such owner";

  EXPECT_TRUE(s_->GroupExists(1, 3));
  EXPECT_FALSE(s_->GroupExists(2, 3));
  EXPECT_TRUE(s_->GroupNameTaken(1, "a"));
  EXPECT_FALSE(s_->GroupNameTaken(1, "A")) << "byte for byte";
  EXPECT_TRUE(s_->RenameGroup(1, 3, "see"));
  EXPECT_FALSE(s_->RenameGroup(2, 3, "x"));
  EXPECT_EQ(s_->CountGroups(1), 2u);
  const std::vector<SubGroupInfo> groups = s_->ListGroups(1);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].groupId, 3);
  EXPECT_STREQ(groups[1].name, "see");

  // Never past the last id the caller allows; a refusal takes no id.
  EXPECT_EQ(s_->AddGroup(2, "b", 3), 2);
  EXPECT_EQ(s_->AddGroup(2, "c", 3), 3);
  EXPECT_FALSE(s_->AddGroup(2, "d", 3).has_value());
  EXPECT_FALSE(s_->GroupNameTaken(2, "d")) << "nothing stored";
  EXPECT_EQ(s_->AddGroup(2, "d", 4), 4);
}

TEST_P(StorageContractTest, RequestsWaitOnceInTheirOrder) {
  EXPECT_TRUE(s_->AddRequest(3, 1, 100));
  EXPECT_TRUE(s_->AddRequest(2, 1, 100));
  EXPECT_FALSE(s_->AddRequest(3, 1, 200)) << "already waiting";
  EXPECT_EQ(s_->ListRequestsTo(1), (std::vector<uint32_t>{3, 2})) << "oldest first";
  EXPECT_TRUE(s_->HasRequest(3, 1));
  EXPECT_FALSE(s_->HasRequest(1, 3)) << "a request has a direction";
  EXPECT_EQ(s_->CountRequestsFrom(3), 1u);
  EXPECT_TRUE(s_->RemoveRequest(3, 1));
  EXPECT_FALSE(s_->RemoveRequest(3, 1));
  EXPECT_EQ(s_->ListRequestsTo(1), (std::vector<uint32_t>{2}));
}

TEST_P(StorageContractTest, OutboxKeepsItemsPerOwnerInOrder) {
  OutboxItem a;
  a.owner = 1;
  a.kind = OutboxKind::kMessage;
  a.peer = 2;
  a.body = std::string("with\0nul", 8);
  OutboxItem b = a;
  b.owner = 2;
  OutboxItem c = a;
  c.kind = OutboxKind::kAnswer;
  c.code = 2;
  const uint64_t ida = s_->AddOutbox(a);
  const uint64_t idb = s_->AddOutbox(b);
  const uint64_t idc = s_->AddOutbox(c);
  EXPECT_LT(ida, idb);
  EXPECT_LT(idb, idc);
  EXPECT_EQ(c.id, idc) << "the id is filled in";

  std::vector<OutboxItem> mine = s_->ListOutbox(1);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].id, ida);
  EXPECT_EQ(mine[0].body, a.body) << "bytes kept whole";
  EXPECT_EQ(mine[1].kind, OutboxKind::kAnswer);
  EXPECT_EQ(mine[1].code, 2u);
  EXPECT_EQ(s_->CountOutboxMessages(1), 1u);
  EXPECT_EQ(s_->OutboxMessageBytes(1), 8u) << "messages only";
  EXPECT_EQ(s_->OutboxMessageBytes(3), 0u);
  // The state as a whole changes with every item stored or removed.
  const OutboxState before = s_->ReadOutboxState(1);
  EXPECT_EQ(before.items, 2u);
  EXPECT_EQ(before.last_id, idc);
  EXPECT_EQ(before.id_sum, ida + idc);
  EXPECT_EQ(s_->ReadOutboxState(3), OutboxState{}) << "nothing waits";
  OutboxItem d = a;
  s_->AddOutbox(d);
  s_->RemoveOutbox(1, {d.id});
  EXPECT_EQ(s_->ReadOutboxState(1), before) << "the same items again";
  s_->RemoveOutbox(1, {ida});
  s_->AddOutbox(d);
  EXPECT_NE(s_->ReadOutboxState(1), before) << "as many items, not the same";
  EXPECT_EQ(s_->ReadOutboxState(1).items, 2u);

  s_->RemoveOutbox(2, {ida, idb});  // only owner 2's item goes
  EXPECT_EQ(s_->ListOutbox(1).size(), 2u);
  EXPECT_TRUE(s_->ListOutbox(2).empty());
}

TEST_P(StorageContractTest, TheOutboxIsReadInPartsAndItsTotalsFollowEveryChange) {
  // Owner 1: messages of 10, 20, ... 60 bytes, a notice between each two.
  std::vector<uint64_t> messages;
  std::vector<uint64_t> notices;
  for (size_t i = 1; i <= 6; ++i) {
    OutboxItem item;
    item.owner = 1;
    item.kind = OutboxKind::kMessage;
    item.body = std::string(10 * i, 'm');
    messages.push_back(s_->AddOutbox(item));
    item.kind = OutboxKind::kUpdate;
    item.body.clear();
    notices.push_back(s_->AddOutbox(item));
  }
  OutboxItem other;
  other.owner = 2;
  other.body = "x";
  s_->AddOutbox(other);
  EXPECT_EQ(s_->CountOutboxMessages(1), 6u);
  EXPECT_EQ(s_->OutboxMessageBytes(1), 210u);
  // All owners together, messages only.
  const auto totals = [&] {
    const OutboxTotals t = s_->TotalOutboxMessages();
    return std::pair{t.messages, t.bytes};
  };
  EXPECT_EQ(totals(), std::pair(uint64_t{7}, uint64_t{211}));

  const auto ids = [](const std::vector<OutboxItem>& items) {
    std::vector<uint64_t> out;
    for (const OutboxItem& item : items) out.push_back(item.id);
    return out;
  };
  struct Case {
    const char* what;
    uint64_t after;
    bool messages;
    size_t max_items;
    size_t max_bytes;
    std::vector<uint64_t> expected;
  } const cases[] = {
      {"all messages", 0, true, 100, SIZE_MAX, messages},
      {"all notices", 0, false, 100, SIZE_MAX, notices},
      {"by count", messages[1], true, 2, SIZE_MAX, {messages[2], messages[3]}},
      {"by bytes: up to the one that reaches them", 0, true, 100, 25, {messages[0], messages[1]}},
      {"one even when it alone passes them", messages[4], true, 100, 1, {messages[5]}},
      {"nothing after the last", messages[5], true, 100, SIZE_MAX, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(s_->ListOutboxPage(1, c.after, c.messages, c.max_items, c.max_bytes)), c.expected)
        << c.what;
  }

  s_->RemoveOutbox(1, {messages[0], notices[0]});
  EXPECT_EQ(s_->CountOutboxMessages(1), 5u);
  EXPECT_EQ(s_->OutboxMessageBytes(1), 200u) << "a notice's removal leaves the totals";
  EXPECT_EQ(totals(), std::pair(uint64_t{6}, uint64_t{201}));
  EXPECT_EQ(s_->ClearOutbox(1), 10u);
  EXPECT_EQ(totals(), std::pair(uint64_t{1}, uint64_t{1}));
  EXPECT_EQ(s_->CountOutboxMessages(1), 0u);
  EXPECT_EQ(s_->OutboxMessageBytes(1), 0u);
  EXPECT_EQ(s_->CountOutboxMessages(2), 1u) << "another owner's stays";
  EXPECT_EQ(s_->ClearOutbox(1), 0u);
}

TEST_P(StorageContractTest, TextsAreBoundNeverPartOfTheStatement) {
  const std::string hostile = "x'); DELETE FROM users; --";
  s_->AddContact(1, 2, TestHead(1, hostile, 0));
  ASSERT_TRUE(s_->AddGroup(1, hostile, accounts::kLastGroupId).has_value());
  EXPECT_EQ(s_->FindContact(1, 2)->remark, hostile);
  EXPECT_TRUE(s_->GroupNameTaken(1, hostile));
  EXPECT_EQ(s_->ListUsers().size(), 3u);
}

TEST_P(StorageContractTest, ADisabledUserMayNotLogInUntilEnabled) {
  EXPECT_TRUE(s_->MayLogIn(1));
  EXPECT_FALSE(s_->MayLogIn(99)) << "nobody";
  ASSERT_TRUE(s_->SetDisabled(1, true));
  EXPECT_FALSE(s_->MayLogIn(1));
  EXPECT_TRUE(s_->MayLogIn(2)) << "the others keep their logins";
  EXPECT_TRUE(s_->FindPassword(1).has_value()) << "its data stays";
  ASSERT_TRUE(s_->SetDisabled(1, false));
  EXPECT_TRUE(s_->MayLogIn(1));
  EXPECT_FALSE(s_->SetDisabled(99, true));
}

TEST_P(StorageContractTest, ARemovedUserTakesEverythingOfItsOwnAlong) {
  s_->AddContact(1, 2, TestHead(1, "two", 0));
  s_->AddContact(2, 1, TestHead(1, "one", 0));
  s_->AddContact(1, 3, TestHead(1, "", 0));
  s_->AddContact(3, 1, TestHead(1, "", 0));
  s_->AddContact(2, 3, TestHead(1, "", 0));
  s_->AddContact(3, 2, TestHead(1, "", 0));
  ASSERT_TRUE(s_->AddGroup(1, "g", accounts::kLastGroupId).has_value());
  ASSERT_TRUE(s_->AddRequest(1, 2, 5));  // 1 asks 2 ...
  ASSERT_TRUE(s_->AddRequest(3, 1, 5));  // ... and 3 asks 1
  ASSERT_TRUE(s_->AddRequest(3, 2, 5));
  OutboxItem for_one{0, 1, OutboxKind::kMessage, 2, 0, "hello"};
  OutboxItem for_two{0, 2, OutboxKind::kMessage, 1, 0, "from one"};
  s_->AddOutbox(for_one);
  s_->AddOutbox(for_two);

  ASSERT_TRUE(s_->RemoveUser(1));
  EXPECT_FALSE(s_->FindProfile(1).has_value());
  EXPECT_FALSE(s_->FindPassword(1).has_value());
  EXPECT_FALSE(s_->MayLogIn(1));
  EXPECT_TRUE(s_->ListContactIds(1).empty());
  EXPECT_EQ(s_->ListContactIds(2), std::vector<uint32_t>{3}) << "gone from the other side too";
  EXPECT_EQ(s_->ListContactIds(3), std::vector<uint32_t>{2});
  EXPECT_TRUE(s_->ListGroups(1).empty());
  EXPECT_FALSE(s_->HasRequest(1, 2));
  EXPECT_TRUE(s_->ListRequestsTo(1).empty());
  EXPECT_EQ(s_->ListRequestsTo(2), std::vector<uint32_t>{3}) << "others' requests stay";
  EXPECT_TRUE(s_->ListOutbox(1).empty());
  EXPECT_EQ(s_->CountOutboxMessages(1), 0u);
  EXPECT_EQ(s_->ListOutbox(2).size(), 1u) << "what it sent is the recipient's";
  EXPECT_EQ(s_->ListUsers().size(), 2u);
  EXPECT_FALSE(s_->RemoveUser(1)) << "no such user any more";

  EXPECT_TRUE(s_->AddUser(MakeProfile(1, "new one"), TestPassword(3))) << "the id is free again";
  EXPECT_TRUE(s_->ListContactIds(1).empty());
}

TEST_P(StorageContractTest, BroadcastsAreStoredOnceAndTakenOncePerUserThatExisted) {
  EXPECT_EQ(s_->LastBroadcastId(), 0u);
  Broadcast first{0, "first"};
  Broadcast second{0, "second"};
  s_->AddBroadcast(first);
  s_->AddBroadcast(second);
  EXPECT_GT(second.id, first.id);
  EXPECT_EQ(s_->LastBroadcastId(), second.id);
  // Added after both: gets neither.
  ASSERT_TRUE(s_->AddUser(MakeProfile(4, "late"), TestPassword(1)));
  Broadcast third{0, "third"};
  s_->AddBroadcast(third);

  const std::vector<Broadcast> taken = s_->TakeBroadcasts(1);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].text, "first");
  EXPECT_EQ(taken[2].text, "third");
  EXPECT_TRUE(s_->TakeBroadcasts(1).empty()) << "taken once";
  EXPECT_EQ(s_->TakeBroadcasts(2).size(), 3u) << "each user has its own place";
  const std::vector<Broadcast> late = s_->TakeBroadcasts(4);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].text, "third");
  EXPECT_TRUE(s_->TakeBroadcasts(99).empty()) << "nobody";

  // A batch that fails gives its broadcasts back.
  Broadcast fourth{0, "fourth"};
  s_->AddBroadcast(fourth);
  s_->BeginBatch();
  EXPECT_EQ(s_->TakeBroadcasts(3).size(), 4u);
  s_->AbortBatch();
  EXPECT_EQ(s_->TakeBroadcasts(3).size(), 4u);
}

TEST_P(StorageContractTest, AccountChangesAreTakenOnceInTheirOrder) {
  EXPECT_TRUE(s_->TakeAccountChanges().empty());
  AccountChange disabled{0, 2, AccountChangeKind::kDisabled};
  AccountChange deleted{0, 3, AccountChangeKind::kDeleted};
  s_->AddAccountChange(disabled);
  s_->AddAccountChange(deleted);
  const std::vector<AccountChange> changes = s_->TakeAccountChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].user, 2u);
  EXPECT_EQ(changes[0].kind, AccountChangeKind::kDisabled);
  EXPECT_EQ(changes[1].user, 3u);
  EXPECT_EQ(changes[1].kind, AccountChangeKind::kDeleted);
  EXPECT_TRUE(s_->TakeAccountChanges().empty());
}

TEST_P(StorageContractTest, BatchesCommitOrAbortAndStepsUndoAlone) {
  s_->BeginBatch();
  s_->BeginStep();
  s_->RaiseDataVersion(1);
  s_->EndStep();
  s_->BeginStep();
  s_->RaiseDataVersion(2);
  s_->UndoStep();
  s_->CommitBatch();
  EXPECT_EQ(s_->DataVersion(1), 2u);
  EXPECT_EQ(s_->DataVersion(2), 1u) << "its step was undone";

  s_->BeginBatch();
  s_->RaiseDataVersion(3);
  s_->AbortBatch();
  EXPECT_EQ(s_->DataVersion(3), 1u);
}

}  // namespace
}  // namespace vexa::server::testing
