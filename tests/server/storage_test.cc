// The SQLite backend: the storage contract on :memory:, and what only a file
// has: persistence, the schema version and its migrations, a newer schema
// refused, a change by another connection seen, the files' modes and the
// server's lock.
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
#include "tests/server/storage_contract.h"
#include "tests/support/temp_dir.h"

namespace vexa::server {
namespace {

namespace fs = std::filesystem;
using testing::RunSql;
using testing::StorageBackend;
using testing::StorageContractTest;
using testing::TestHead;
using testing::TestPassword;

INSTANTIATE_TEST_SUITE_P(Sqlite, StorageContractTest,
                         ::testing::Values(StorageBackend{
                             "sqlite", [] { return OpenSqliteStorage(":memory:"); }}),
                         testing::StorageBackendName);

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
    ASSERT_TRUE(s->AddUser(MakeProfile(1, "one"), TestPassword(1)));
    s->BeginBatch();
    s->AddContact(1, 2, TestHead(3, "r", 0));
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
  server->AddUser(MakeProfile(1, "one"), TestPassword(1));
  EXPECT_FALSE(server->TakeNudge());
  admin->AddUser(MakeProfile(2, "two"), TestPassword(1));
  EXPECT_TRUE(server->TakeNudge());
  EXPECT_FALSE(server->TakeNudge());
  EXPECT_TRUE(server->FindProfile(2).has_value());
}

TEST_F(StorageFileTest, TheDatabaseAndItsLogAreTheOwnersAloneAndAnOpenOneIsReported) {
  const mode_t saved = umask(022);  // the usual one, which leaves 0644
  {
    std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
    ASSERT_TRUE(s->AddUser(MakeProfile(1, "one"), TestPassword(1)));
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
