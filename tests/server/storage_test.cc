// The SQLite backend through the Storage interface: users, contacts, groups,
// requests, the outbox and data versions, disabled and removed users,
// broadcasts and account changes on :memory:; batches and steps that keep or
// undo; and on a file: persistence, the schema version and its migrations, a
// newer schema refused, a change by another connection seen.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "server/accounts/rules.h"
#include "server/admin/admin.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/server/sql_file.h"
#include "tests/support/temp_dir.h"

namespace vexa::server {
namespace {

namespace fs = std::filesystem;
using testing::RunSql;

PasswordRecord Password(uint8_t tag) {
  PasswordRecord record;
  record.iterations = 7;
  record.salt.fill(tag);
  record.hash.fill(static_cast<uint8_t>(tag + 1));
  return record;
}

ContactHead Head(uint32_t since, const std::string& remark, int32_t group) {
  ContactHead head;
  head.since = since;
  head.remark = remark;
  head.group = group;
  return head;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenSqliteStorage(":memory:");
    for (uint32_t id : {1u, 2u, 3u}) {
      ASSERT_TRUE(s_->AddUser(MakeProfile(id, "user" + std::to_string(id)), Password(1)));
    }
  }
  std::unique_ptr<Storage> s_;
};

TEST_F(StorageTest, UsersKeepProfilePasswordAndSessionState) {
  EXPECT_FALSE(s_->AddUser(MakeProfile(1, "again"), Password(9))) << "the id is taken";
  ASSERT_TRUE(s_->FindProfile(1).has_value());
  EXPECT_STREQ(s_->FindProfile(1)->body, "user1") << "the first profile stays";
  EXPECT_FALSE(s_->FindProfile(99).has_value());
  EXPECT_FALSE(s_->FindPassword(99).has_value());

  ASSERT_TRUE(s_->SetPassword(2, Password(5)));
  const std::optional<PasswordRecord> stored = s_->FindPassword(2);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->iterations, 7u);
  EXPECT_EQ(stored->salt, Password(5).salt);
  EXPECT_EQ(stored->hash, Password(5).hash);
  EXPECT_FALSE(s_->SetPassword(99, Password(5)));

  ProfileInfo renamed = MakeProfile(3, "Cyrus");
  renamed.body[100] = 'x';  // the whole body is kept, not only the name
  ASSERT_TRUE(s_->SetProfile(renamed));
  const ProfileInfo stored_profile = *s_->FindProfile(3);
  EXPECT_EQ(std::memcmp(&stored_profile, &renamed, sizeof(renamed)), 0);

  s_->SetOnline(1, true, 1234, kDefaultNode);
  s_->SetSessionValue(1, 77);
  s_->SetRelayValue(1, 88);
  s_->AddContact(1, 2, Head(1, "", 0));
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

TEST_F(StorageTest, EachNodeMarksAndClearsItsOwnUsersAlone) {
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

TEST_F(StorageTest, DataVersionStartsAtOneAndRises) {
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

TEST_F(StorageTest, ContactsArePerOwner) {
  s_->AddContact(1, 3, Head(10, "third", 4));
  s_->AddContact(1, 2, Head(11, "", 0));
  s_->AddContact(2, 1, Head(11, "mine", 0));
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

TEST_F(StorageTest, GroupIdsAreNewForEveryGroupAndNeverReused) {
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

TEST_F(StorageTest, RequestsWaitOnceInTheirOrder) {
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

TEST_F(StorageTest, OutboxKeepsItemsPerOwnerInOrder) {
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

TEST_F(StorageTest, TheOutboxIsReadInPartsAndItsTotalsFollowEveryChange) {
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
  EXPECT_EQ(s_->ClearOutbox(1), 10u);
  EXPECT_EQ(s_->CountOutboxMessages(1), 0u);
  EXPECT_EQ(s_->OutboxMessageBytes(1), 0u);
  EXPECT_EQ(s_->CountOutboxMessages(2), 1u) << "another owner's stays";
  EXPECT_EQ(s_->ClearOutbox(1), 0u);
}

TEST_F(StorageTest, TextsAreBoundNeverPartOfTheStatement) {
  const std::string hostile = "x'); DELETE FROM users; --";
  s_->AddContact(1, 2, Head(1, hostile, 0));
  ASSERT_TRUE(s_->AddGroup(1, hostile, accounts::kLastGroupId).has_value());
  EXPECT_EQ(s_->FindContact(1, 2)->remark, hostile);
  EXPECT_TRUE(s_->GroupNameTaken(1, hostile));
  EXPECT_EQ(s_->ListUsers().size(), 3u);
}

TEST_F(StorageTest, ADisabledUserMayNotLogInUntilEnabled) {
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

TEST_F(StorageTest, ARemovedUserTakesEverythingOfItsOwnAlong) {
  s_->AddContact(1, 2, Head(1, "two", 0));
  s_->AddContact(2, 1, Head(1, "one", 0));
  s_->AddContact(1, 3, Head(1, "", 0));
  s_->AddContact(3, 1, Head(1, "", 0));
  s_->AddContact(2, 3, Head(1, "", 0));
  s_->AddContact(3, 2, Head(1, "", 0));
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

  EXPECT_TRUE(s_->AddUser(MakeProfile(1, "new one"), Password(3))) << "the id is free again";
  EXPECT_TRUE(s_->ListContactIds(1).empty());
}

TEST_F(StorageTest, BroadcastsAreStoredOnceAndTakenOncePerUserThatExisted) {
  EXPECT_EQ(s_->LastBroadcastId(), 0u);
  Broadcast first{0, "first"};
  Broadcast second{0, "second"};
  s_->AddBroadcast(first);
  s_->AddBroadcast(second);
  EXPECT_GT(second.id, first.id);
  EXPECT_EQ(s_->LastBroadcastId(), second.id);
  // Added after both: gets neither.
  ASSERT_TRUE(s_->AddUser(MakeProfile(4, "late"), Password(1)));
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

TEST_F(StorageTest, AccountChangesAreTakenOnceInTheirOrder) {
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

TEST_F(StorageTest, BatchesCommitOrAbortAndStepsUndoAlone) {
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

class StorageFileTest : public ::testing::Test {
 protected:
  vexa::testing::ScopedTempCwd cwd_;
  const std::string path_ = (cwd_.path() / "server.db").string();
};

int64_t UserVersion(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  const int64_t version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return version;
}

TEST_F(StorageFileTest, DataSurvivesReopeningWithTheSchemaVersion) {
  {
    std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
    ASSERT_TRUE(s->AddUser(MakeProfile(1, "one"), Password(1)));
    s->BeginBatch();
    s->AddContact(1, 2, Head(3, "r", 0));
    s->CommitBatch();
  }
  EXPECT_EQ(UserVersion(path_), kSchemaVersion);
  std::unique_ptr<Storage> again = OpenSqliteStorage(path_);
  EXPECT_STREQ(again->FindProfile(1)->body, "one");
  EXPECT_EQ(again->FindContact(1, 2)->remark, "r");
}

TEST_F(StorageFileTest, AnEmptyDatabaseIsMigratedAndANewerOneRefused) {
  RunSql(path_, "CREATE TABLE unrelated(x)");  // version 0, not ours yet
  EXPECT_NO_THROW(OpenSqliteStorage(path_));
  EXPECT_EQ(UserVersion(path_), kSchemaVersion);

  RunSql(path_, "PRAGMA user_version=99");
  EXPECT_THROW(OpenSqliteStorage(path_), StorageError);

  vexa::testing::WriteBytes(path_, std::string(4096, 'z'));
  EXPECT_THROW(OpenSqliteStorage(path_), StorageError) << "not a database";
}

TEST_F(StorageFileTest, TheFirstSchemasOutboxGetsItsTotalsWhenMigrated) {
  // A database as the first schema left it, with messages waiting.
  RunSql(path_,
         "CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, owner INTEGER NOT NULL,"
         " kind INTEGER NOT NULL, peer INTEGER NOT NULL, code INTEGER NOT NULL,"
         " body BLOB NOT NULL);"
         "CREATE TABLE users(id INTEGER PRIMARY KEY, profile BLOB NOT NULL,"
         " pw_iterations INTEGER NOT NULL, pw_salt BLOB NOT NULL, pw_hash BLOB NOT NULL,"
         " data_version INTEGER NOT NULL DEFAULT 1, next_group INTEGER NOT NULL DEFAULT 1,"
         " online INTEGER NOT NULL DEFAULT 0, session_value INTEGER NOT NULL DEFAULT 0,"
         " relay_value INTEGER NOT NULL DEFAULT 0, last_login INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE contacts(owner INTEGER NOT NULL, peer INTEGER NOT NULL,"
         " since INTEGER NOT NULL, remark BLOB NOT NULL, group_id INTEGER NOT NULL,"
         " PRIMARY KEY(owner, peer)) WITHOUT ROWID;"
         "CREATE TABLE subgroups(owner INTEGER NOT NULL, id INTEGER NOT NULL,"
         " name BLOB NOT NULL, PRIMARY KEY(owner, id)) WITHOUT ROWID;"
         "CREATE TABLE requests(seq INTEGER PRIMARY KEY, target INTEGER NOT NULL,"
         " requester INTEGER NOT NULL, created INTEGER NOT NULL, UNIQUE(target, requester));"
         "CREATE INDEX requests_by_requester ON requests(requester);"
         "CREATE INDEX outbox_by_owner ON outbox(owner, id);"
         "INSERT INTO outbox(owner, kind, peer, code, body) VALUES"
         " (1, 1, 2, 0, x'0102030405'), (1, 1, 2, 0, x'0102'), (1, 2, 2, 0, x'01'),"
         " (2, 1, 1, 0, x'01');"
         "INSERT INTO users(id, profile, pw_iterations, pw_salt, pw_hash, online) VALUES"
         " (1, x'00', 1, x'00', x'00', 1), (2, x'00', 1, x'00', x'00', 0);"
         "PRAGMA user_version=1;");
  std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
  EXPECT_EQ(UserVersion(path_), kSchemaVersion);
  // A mark a server that ran alone left (it crashed) is that server's.
  EXPECT_TRUE(s->ListUsers()[0].online);
  s->ClearOnline(kDefaultNode);
  EXPECT_FALSE(s->ListUsers()[0].online);
  EXPECT_EQ(s->CountOutboxMessages(1), 2u);
  EXPECT_EQ(s->OutboxMessageBytes(1), 7u);
  EXPECT_EQ(s->CountOutboxMessages(2), 1u);
  EXPECT_EQ(s->ListOutbox(1).size(), 3u) << "the items themselves untouched";
}

TEST_F(StorageFileTest, TheUsersOfTheThirdSchemaMayLogInAndGetBroadcastsWhenMigrated) {
  // A database of the third schema: the current one without what the
  // fourth and fifth steps add, holding a user with a contact.
  { std::unique_ptr<Storage> s = OpenSqliteStorage(path_); }
  RunSql(path_,
         "ALTER TABLE users DROP COLUMN online_node;"
         "ALTER TABLE users DROP COLUMN disabled;"
         "ALTER TABLE users DROP COLUMN broadcasts_taken;"
         "DROP TABLE account_changes;"
         "DROP TABLE broadcasts;"
         "INSERT INTO users(id, profile, pw_iterations, pw_salt, pw_hash)"
         " VALUES (1, x'6F6E65', 7, x'01', x'02'), (2, x'74776F', 7, x'01', x'02');"
         "INSERT INTO contacts(owner, peer, since, remark, group_id) VALUES (1, 2, 3, x'', 0);"
         "PRAGMA user_version=3;");
  std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
  EXPECT_EQ(UserVersion(path_), kSchemaVersion);
  EXPECT_STREQ(s->FindProfile(1)->body, "one");
  EXPECT_EQ(s->ListContactIds(1), std::vector<uint32_t>{2});
  EXPECT_TRUE(s->MayLogIn(1)) << "nobody is disabled by the upgrade";
  ASSERT_TRUE(s->SetDisabled(2, true));
  EXPECT_FALSE(s->MayLogIn(2));
  Broadcast broadcast{0, "after the upgrade"};
  s->AddBroadcast(broadcast);
  EXPECT_EQ(s->TakeBroadcasts(1).size(), 1u) << "the users of before get what comes after";
  AccountChange change{0, 2, AccountChangeKind::kDisabled};
  s->AddAccountChange(change);
  EXPECT_EQ(s->TakeAccountChanges().size(), 1u);
}

TEST_F(StorageFileTest, AChangeByAnotherConnectionIsSeenAndOwnChangesAreNot) {
  std::unique_ptr<Storage> server = OpenSqliteStorage(path_);
  std::unique_ptr<Storage> admin = OpenSqliteStorage(path_);
  EXPECT_FALSE(server->TakeNudge()) << "the first call takes the reference";
  server->AddUser(MakeProfile(1, "one"), Password(1));
  EXPECT_FALSE(server->TakeNudge());
  admin->AddUser(MakeProfile(2, "two"), Password(1));
  EXPECT_TRUE(server->TakeNudge());
  EXPECT_FALSE(server->TakeNudge());
  EXPECT_TRUE(server->FindProfile(2).has_value());
}

TEST_F(StorageFileTest, TheDatabaseAndItsLogAreTheOwnersAloneAndAnOpenOneIsReported) {
  const mode_t saved = umask(022);  // the usual one, which leaves 0644
  {
    std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
    ASSERT_TRUE(s->AddUser(MakeProfile(1, "one"), Password(1)));
    for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_TRUE(DatabaseModeWarnings(path_).empty());
  }
  // A database made open by hand keeps its mode (its log files follow it),
  // and each is named in a warning.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  {
    std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
    const std::vector<std::string> warnings = DatabaseModeWarnings(path_);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find(path_ + " is open to other users (mode 0644)"), std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find(path_ + "-wal is open"), std::string::npos) << warnings[1];
  }
  umask(saved);
}

TEST_F(StorageFileTest, OneServerAtATimeHoldsTheDatabase) {
  EXPECT_FALSE(ServerLock::Held(path_)) << "none has run here";
  std::string error;
  std::unique_ptr<ServerLock> first = ServerLock::Take(path_, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_TRUE(ServerLock::Held(path_));
  EXPECT_EQ(ServerLock::Take(path_, &error), nullptr);
  EXPECT_NE(error.find("another vexa-server serve runs on " + path_), std::string::npos) << error;
  first.reset();
  EXPECT_FALSE(ServerLock::Held(path_));
  EXPECT_NE(ServerLock::Take(path_, &error), nullptr) << "free again: " << error;
}

}  // namespace
}  // namespace vexa::server
