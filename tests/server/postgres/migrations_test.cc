// The schema's migrations on a private PostgreSQL: a fresh database brought
// to the last version with the tables and rules the server relies on, a
// second run that changes nothing, two runners at once, a failing migration
// that leaves the last whole version, and a newer database refused.
#include "server/storage/postgres/migrations.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/server/postgres/pg_test_database.h"

namespace vexa::server::pg {
namespace {

std::unique_ptr<PgConnection> Connect(const std::string& conninfo) {
  return vexa::testing::ConnectOrFail(conninfo);
}

int64_t Count(PgConnection& conn, const std::string& name, const std::string& sql) {
  PgParams none;
  PgResult r;
  PgError e = conn.Prepare(name, sql, {});
  if (e.ok()) e = conn.Exec(name, none, &r);
  EXPECT_TRUE(e.ok()) << sql << ": " << e.message;
  return r.Int8(0, 0).value_or(-1);
}

class MigrationsTest : public vexa::testing::FreshDatabaseTest {
 protected:
  int Version() {
    int v = -1;
    EXPECT_TRUE(ReadSchemaVersion(*conn_, &v).ok());
    return v;
  }
};

const int kLast = static_cast<int>(SchemaMigrations().size());

TEST_F(MigrationsTest, AFreshDatabaseGetsEveryTableAndItsRules) {
  EXPECT_EQ(Version(), 0);
  MigrationOutcome out = ApplyMigrations(*conn_);
  ASSERT_TRUE(out.error.ok()) << out.error.message;
  EXPECT_EQ(out.from, 0);
  EXPECT_EQ(out.to, kLast);
  EXPECT_EQ(Version(), kLast);
  for (const char* table : {"users", "contacts", "subgroups", "requests", "outbox", "outbox_totals",
                            "throttle_clears", "schema_version"}) {
    EXPECT_EQ(Count(*conn_, std::string("has_") + table,
                    std::string("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"
                                " AND tablename = '") +
                        table + "'"),
              1)
        << table;
  }

  // User ids are unsigned 32-bit: both ends fit, one past either does not.
  ASSERT_TRUE(conn_
                  ->Prepare("add_user",
                            "INSERT INTO users (id, profile, pw_iterations, pw_salt, pw_hash)"
                            " VALUES ($1, '', 1, '', '')",
                            {kInt8})
                  .ok());
  const struct {
    int64_t id;
    bool fits;
  } ids[] = {{0, true}, {4294967295, true}, {-1, false}, {4294967296, false}};
  for (const auto& c : ids) {
    PgParams p;
    p.Int8(c.id);
    PgError e = conn_->Exec("add_user", p, nullptr);
    EXPECT_EQ(e.ok(), c.fits) << c.id << ": " << e.message;
    if (!c.fits) {
      EXPECT_EQ(e.sqlstate, "23514") << c.id;  // check_violation
    }
  }

  // The outbox's per-owner totals follow stored messages (kind 1) only.
  ASSERT_TRUE(conn_
                  ->Prepare("put",
                            "INSERT INTO outbox (owner, kind, peer, code, body)"
                            " VALUES ($1, $2, 9, 0, $3) RETURNING id",
                            {kInt8, kInt4, kBytea})
                  .ok());
  const struct {
    int64_t owner;
    int32_t kind;
    std::string body;
  } items[] = {{7, 1, "hello"}, {7, 1, "abc"}, {7, 2, "not a message"}, {8, 1, "x"}};
  std::vector<int64_t> ids_stored;
  for (const auto& item : items) {
    PgParams p;
    p.Int8(item.owner).Int4(item.kind).Bytea(item.body);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("put", p, &r).ok());
    ids_stored.push_back(r.Int8(0, 0).value_or(0));
  }
  EXPECT_LT(ids_stored[0], ids_stored[1]);
  EXPECT_EQ(
      Count(*conn_, "t7", "SELECT messages * 1000 + bytes FROM outbox_totals WHERE owner = 7"),
      2 * 1000 + 8);
  EXPECT_EQ(
      Count(*conn_, "t8", "SELECT messages * 1000 + bytes FROM outbox_totals WHERE owner = 8"),
      1 * 1000 + 1);
  ASSERT_TRUE(conn_->ExecScript("DELETE FROM outbox WHERE owner = 7 AND body = 'hello'").ok());
  ASSERT_TRUE(conn_->ExecScript("DELETE FROM outbox WHERE kind = 2").ok());
  EXPECT_EQ(
      Count(*conn_, "t7", "SELECT messages * 1000 + bytes FROM outbox_totals WHERE owner = 7"),
      1 * 1000 + 3);

  // What SQLite did by INSERT OR IGNORE is a unique key here.
  ASSERT_TRUE(conn_
                  ->Prepare("request",
                            "INSERT INTO requests (target, requester, created) VALUES (1, 2, 0)"
                            " ON CONFLICT (target, requester) DO NOTHING",
                            {})
                  .ok());
  PgParams none;
  PgResult first, again;
  ASSERT_TRUE(conn_->Exec("request", none, &first).ok());
  ASSERT_TRUE(conn_->Exec("request", none, &again).ok());
  EXPECT_EQ(first.affected(), 1);
  EXPECT_EQ(again.affected(), 0);
}

TEST_F(MigrationsTest, ASecondRunChangesNothing) {
  ASSERT_TRUE(ApplyMigrations(*conn_).error.ok());
  ASSERT_TRUE(conn_->ExecScript("INSERT INTO subgroups VALUES (1, 1, 'friends')").ok());
  const std::string rows = "SELECT count(*) FROM schema_version";
  const int64_t before = Count(*conn_, "versions", rows);
  // Another connection, as a restarted server would have.
  auto other = Connect(conninfo_);
  ASSERT_TRUE(other);
  MigrationOutcome out = ApplyMigrations(*other);
  ASSERT_TRUE(out.error.ok()) << out.error.message;
  EXPECT_EQ(out.from, kLast);
  EXPECT_EQ(out.to, kLast);
  EXPECT_EQ(Count(*conn_, "versions", rows), before);
  EXPECT_EQ(Count(*conn_, "groups", "SELECT count(*) FROM subgroups"), 1);
  // And on the same connection too (its statements are prepared already).
  EXPECT_TRUE(ApplyMigrations(*other).error.ok());
}

// Several runners start at once on one fresh database: one migrates, the
// others wait on the lock and find nothing to do; none fails.
TEST_F(MigrationsTest, RunnersAtOnceMigrateOnce) {
  const int n = 4;
  std::vector<std::unique_ptr<PgConnection>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(Connect(conninfo_));
    ASSERT_TRUE(conns.back());
  }
  std::vector<MigrationOutcome> outs(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { outs[i] = ApplyMigrations(*conns[i]); });
  }
  for (auto& t : threads) t.join();
  int migrated = 0;
  for (const auto& out : outs) {
    EXPECT_TRUE(out.error.ok()) << out.error.message;
    EXPECT_EQ(out.to, kLast);
    if (out.from == 0) ++migrated;
  }
  EXPECT_EQ(migrated, 1);
  EXPECT_EQ(Count(*conn_, "versions", "SELECT count(*) FROM schema_version"), kLast);
}

// Step 4 gives every online mark a node: a mark left by a server that ran
// alone becomes the default node's, and an offline user has none.
TEST_F(MigrationsTest, OnlineMarksOfALoneServerBecomeTheDefaultNodes) {
  ASSERT_GE(kLast, 4);
  ASSERT_TRUE(ApplyMigrations(*conn_, SchemaMigrations().first(3)).error.ok());
  ASSERT_TRUE(
      conn_
          ->ExecScript("INSERT INTO users (id, profile, pw_iterations, pw_salt, pw_hash,"
                       " online) VALUES (1, '', 1, '', '', true), (2, '', 1, '', '', false)")
          .ok());
  ASSERT_TRUE(ApplyMigrations(*conn_).error.ok());
  EXPECT_EQ(Count(*conn_, "local_marks",
                  "SELECT count(*) FROM users WHERE id = 1 AND online AND online_node = 'local'"),
            1);
  EXPECT_EQ(Count(*conn_, "no_mark",
                  "SELECT count(*) FROM users WHERE id = 2 AND NOT online AND online_node = ''"),
            1);
}

// A migration that fails rolls back whole: the database stays at the
// version before it, with nothing of the failed one in it, and the same
// runner completes once the migration is mended.
TEST_F(MigrationsTest, AFailingMigrationLeavesTheLastWholeVersion) {
  const Migration broken[] = {
      {1, "CREATE TABLE a (x int)"},
      {2, "CREATE TABLE b (x int); INSERT INTO b VALUES (1); SELECT 1 / 0"},
  };
  MigrationOutcome out = ApplyMigrations(*conn_, broken);
  EXPECT_FALSE(out.error.ok());
  EXPECT_EQ(out.error.sqlstate, "22012");
  EXPECT_EQ(out.to, 1);
  EXPECT_EQ(Version(), 1);
  EXPECT_EQ(Count(*conn_, "has_b", "SELECT count(*) FROM pg_tables WHERE tablename = 'b'"), 0);

  const Migration mended[] = {
      {1, "CREATE TABLE a (x int)"},
      {2, "CREATE TABLE b (x int); INSERT INTO b VALUES (1)"},
  };
  out = ApplyMigrations(*conn_, mended);
  ASSERT_TRUE(out.error.ok()) << out.error.message;
  EXPECT_EQ(out.from, 1);
  EXPECT_EQ(out.to, 2);
  EXPECT_EQ(Count(*conn_, "b_rows", "SELECT count(*) FROM b"), 1);
  // The lock was given back: another session takes it at once.
  auto other = Connect(conninfo_);
  ASSERT_TRUE(other);
  PgResult r;
  PgParams none;
  ASSERT_TRUE(
      other
          ->Prepare("try", "SELECT pg_try_advisory_lock(" + std::to_string(kMigrationLockKey) + ")",
                    {})
          .ok());
  ASSERT_TRUE(other->Exec("try", none, &r).ok());
  EXPECT_EQ(r.Bool(0, 0), true);
}

TEST_F(MigrationsTest, ANewerDatabaseIsRefusedAndLeftAlone) {
  ASSERT_TRUE(ApplyMigrations(*conn_).error.ok());
  ASSERT_TRUE(conn_
                  ->ExecScript("INSERT INTO schema_version (version) VALUES (" +
                               std::to_string(kLast + 1) + ")")
                  .ok());
  MigrationOutcome out = ApplyMigrations(*conn_);
  EXPECT_FALSE(out.error.ok());
  EXPECT_TRUE(out.too_new);
  EXPECT_EQ(out.from, kLast + 1);
  EXPECT_EQ(out.to, kLast + 1);
  EXPECT_NE(out.error.message.find("newer"), std::string::npos) << out.error.message;
  EXPECT_EQ(Version(), kLast + 1);
  // Numbering is checked before anything is touched.
  const Migration gap[] = {{1, "SELECT 1"}, {3, "SELECT 1"}};
  EXPECT_FALSE(ApplyMigrations(*conn_, gap).error.ok());
}

}  // namespace
}  // namespace vexa::server::pg
