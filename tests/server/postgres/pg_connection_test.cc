// The libpq layer against a private PostgreSQL: every type through binary
// parameters and results (checked against the server's own text form, so an
// encoder and a decoder wrong in the same way are caught), input that stays
// data, errors by SQLSTATE, pipelines with a failing statement, and a
// server that goes away.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/postgres/pg_connection.h"
#include "tests/server/postgres/pg_instance.h"
#include "tests/server/postgres/pg_test_database.h"

namespace vexa::server::pg {
namespace {

using vexa::testing::PgInstance;
using vexa::testing::SharedPgInstance;
using PgConnectionTest = vexa::testing::FreshDatabaseTest;

std::unique_ptr<PgConnection> Connect(const std::string& conninfo) {
  return vexa::testing::ConnectOrFail(conninfo);
}

TEST(PgConnectionOpen, ConninfoAndUriBothConnectAndABadTargetIsLost) {
  PgInstance* instance = SharedPgInstance();
  ASSERT_TRUE(instance);
  for (const std::string& target : {instance->Conninfo(), instance->Uri()}) {
    auto conn = Connect(target);
    ASSERT_TRUE(conn) << target;
    EXPECT_TRUE(conn->alive());
    EXPECT_TRUE(conn->ExecScript("SELECT 1").ok());
  }
  struct Bad {
    std::string conninfo;
    PgErrorKind kind;
  };
  const Bad bad[] = {
      {instance->Conninfo("no_such_database"), PgErrorKind::kConnectionLost},
      // A port nothing listens on (the instance's own, plus one, is not ours).
      {"host=127.0.0.1 port=1 user=postgres connect_timeout=5", PgErrorKind::kConnectionLost},
      {"this is not a conninfo", PgErrorKind::kConnectionLost},
  };
  for (const Bad& b : bad) {
    PgError error;
    EXPECT_FALSE(PgConnection::Open(b.conninfo, &error)) << b.conninfo;
    EXPECT_EQ(error.kind, b.kind) << b.conninfo << ": " << error.message;
    EXPECT_FALSE(error.message.empty());
  }
}

// Each value goes in as a binary parameter and comes back both in binary
// (read by the typed reader) and as the server's text of it.
TEST_F(PgConnectionTest, EveryTypeRoundTripsAndTheServerReadsItRight) {
  ASSERT_TRUE(conn_->Prepare("int4", "SELECT $1::int4, $1::text", {kInt4}).ok());
  ASSERT_TRUE(conn_->Prepare("int8", "SELECT $1::int8, $1::text", {kInt8}).ok());
  ASSERT_TRUE(conn_->Prepare("bool", "SELECT $1::bool, $1::text", {kBool}).ok());
  ASSERT_TRUE(conn_->Prepare("bytea", "SELECT $1::bytea, encode($1, 'hex')", {kBytea}).ok());
  ASSERT_TRUE(conn_->Prepare("text", "SELECT $1::text, octet_length($1)::text", {kText}).ok());
  ASSERT_TRUE(conn_
                  ->Prepare("ts",
                            "SELECT $1::timestamptz,"
                            " (extract(epoch FROM $1) * 1000000)::int8::text",
                            {kTimestamptz})
                  .ok());

  for (int32_t v : {INT32_MIN, -1, 0, 1, 0x12345678, INT32_MAX}) {
    PgParams p;
    p.Int4(v);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("int4", p, &r).ok());
    ASSERT_TRUE(r.CheckColumns({kInt4, kText}).ok());
    EXPECT_EQ(r.Int4(0, 0), v);
    EXPECT_EQ(r.Text(0, 1), std::to_string(v));
  }
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{0xffffffff},
                    int64_t{0x0102030405060708}, INT64_MAX}) {
    PgParams p;
    p.Int8(v);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("int8", p, &r).ok());
    EXPECT_EQ(r.Int8(0, 0), v);
    EXPECT_EQ(r.Text(0, 1), std::to_string(v));
  }
  for (bool v : {false, true}) {
    PgParams p;
    p.Bool(v);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("bool", p, &r).ok());
    EXPECT_EQ(r.Bool(0, 0), v);
    EXPECT_EQ(r.Text(0, 1), v ? "true" : "false");
  }
  std::string big_hex;
  for (int i = 0; i < 100000; ++i) big_hex += "7f";
  const struct {
    std::string bytes, hex;
  } blobs[] = {
      {"", ""}, {std::string("\0\x01\xff", 3), "0001ff"}, {std::string(100000, '\x7f'), big_hex}};
  for (const auto& b : blobs) {
    PgParams p;
    p.Bytea(b.bytes);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("bytea", p, &r).ok());
    EXPECT_EQ(r.Bytea(0, 0), b.bytes);
    EXPECT_EQ(r.Text(0, 1), b.hex);
  }
  for (const std::string& v : {std::string(), std::string("plain"),
                               std::string("\xe4\xbd\xa0\xe5\xa5\xbd"), std::string(70000, 'x')}) {
    PgParams p;
    p.Text(v);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("text", p, &r).ok());
    EXPECT_EQ(r.Text(0, 0), v);
    EXPECT_EQ(r.Text(0, 1), std::to_string(v.size()));
  }
  // The Unix epoch, before it, PostgreSQL's own epoch and a time with
  // microseconds.
  for (int64_t v : {int64_t{0}, int64_t{-1000001}, kPgEpochUnixMicros, int64_t{1767225600123456}}) {
    PgParams p;
    p.TimestamptzMicros(v);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("ts", p, &r).ok());
    EXPECT_EQ(r.TimestamptzMicros(0, 0), v);
    EXPECT_EQ(r.Text(0, 1), std::to_string(v));
  }
}

TEST_F(PgConnectionTest, NullsAndMistypedReadsGiveNothing) {
  ASSERT_TRUE(conn_->Prepare("q", "SELECT $1::int8, 7::int4, NULL::text", {kInt8}).ok());
  PgParams p;
  p.Null(kInt8);
  PgResult r;
  ASSERT_TRUE(conn_->Exec("q", p, &r).ok());
  ASSERT_EQ(r.rows(), 1);
  EXPECT_TRUE(r.IsNull(0, 0));
  EXPECT_FALSE(r.Int8(0, 0));
  EXPECT_FALSE(r.IsNull(0, 1));
  EXPECT_EQ(r.Int4(0, 1), 7);
  // An int4 read as another type, a column or row out of range.
  EXPECT_FALSE(r.Int8(0, 1));
  EXPECT_FALSE(r.Text(0, 1));
  EXPECT_FALSE(r.Int4(1, 1));
  EXPECT_FALSE(r.Int4(0, 3));
  EXPECT_TRUE(r.IsNull(0, 2));
  EXPECT_TRUE(r.CheckColumns({kInt8, kInt4, kText}).ok());
  PgError shape = r.CheckColumns({kInt8, kInt8, kText});
  EXPECT_EQ(shape.kind, PgErrorKind::kBadResult);
  EXPECT_EQ(r.CheckColumns({kInt8, kInt4}).kind, PgErrorKind::kBadResult);
}

TEST_F(PgConnectionTest, PreparingANameAgainIsANoOpOnlyForTheSameStatement) {
  ASSERT_TRUE(conn_->Prepare("q", "SELECT $1::int4", {kInt4}).ok());
  EXPECT_TRUE(conn_->Prepare("q", "SELECT $1::int4", {kInt4}).ok());
  EXPECT_FALSE(conn_->Prepare("q", "SELECT $1::int4 + 1", {kInt4}).ok());
  EXPECT_FALSE(conn_->Prepare("q", "SELECT $1::int4", {kInt8}).ok());
  PgParams p;
  p.Int4(5);
  PgResult r;
  ASSERT_TRUE(conn_->Exec("q", p, &r).ok());
  EXPECT_EQ(r.Int4(0, 0), 5);
}

TEST_F(PgConnectionTest, InputThatLooksLikeSqlStaysData) {
  Script("CREATE TABLE users (name text NOT NULL, secret bytea)");
  ASSERT_TRUE(conn_->Prepare("add", "INSERT INTO users VALUES ($1, $2)", {kText, kBytea}).ok());
  ASSERT_TRUE(conn_->Prepare("find", "SELECT name FROM users WHERE name = $1", {kText}).ok());
  const std::string attempts[] = {
      "x'); DROP TABLE users; --",
      "1; DELETE FROM users",
      "' OR '1'='1",
      "\\'; TRUNCATE users; --",
      "$1",
  };
  for (const std::string& a : attempts) {
    PgParams p;
    p.Text(a).Bytea(a);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("add", p, &r).ok()) << a;
    EXPECT_EQ(r.affected(), 1);
  }
  for (const std::string& a : attempts) {
    PgParams p;
    p.Text(a);
    PgResult r;
    ASSERT_TRUE(conn_->Exec("find", p, &r).ok()) << a;
    ASSERT_EQ(r.rows(), 1) << a;
    EXPECT_EQ(r.Text(0, 0), a);
  }
  // "' OR '1'='1" matched only itself, and the table is whole.
  PgResult count;
  ASSERT_TRUE(conn_->Prepare("count", "SELECT count(*) FROM users", {}).ok());
  PgParams none;
  ASSERT_TRUE(conn_->Exec("count", none, &count).ok());
  EXPECT_EQ(count.Int8(0, 0), static_cast<int64_t>(std::size(attempts)));
}

TEST(PgErrorKinds, SqlstatesMapToTheKindsActedOn) {
  const struct {
    const char* sqlstate;
    PgErrorKind kind;
  } cases[] = {
      {"40001", PgErrorKind::kSerializationFailure},
      {"40P01", PgErrorKind::kDeadlock},
      {"23505", PgErrorKind::kUniqueViolation},
      {"08006", PgErrorKind::kConnectionLost},
      {"08003", PgErrorKind::kConnectionLost},
      {"57P01", PgErrorKind::kConnectionLost},
      {"57P03", PgErrorKind::kConnectionLost},
      {"23503", PgErrorKind::kOther},
      {"40002", PgErrorKind::kOther},
      {"42P01", PgErrorKind::kOther},
      {"08", PgErrorKind::kOther},
      {"", PgErrorKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfSqlstate(c.sqlstate), c.kind) << c.sqlstate;
}

// Codes raised by the server itself reach the caller with their kind; the
// ones the storage layer retries on are retryable, no others.
TEST_F(PgConnectionTest, RaisedSqlstatesArriveWithTheirKind) {
  const struct {
    const char* sqlstate;
    PgErrorKind kind;
    bool retryable;
  } cases[] = {
      {"40001", PgErrorKind::kSerializationFailure, true},
      {"40P01", PgErrorKind::kDeadlock, true},
      {"23505", PgErrorKind::kUniqueViolation, false},
      {"22012", PgErrorKind::kOther, false},
  };
  for (const auto& c : cases) {
    PgError e =
        conn_->ExecScript(std::string("DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") +
                          c.sqlstate + "'; END $$");
    EXPECT_EQ(e.sqlstate, c.sqlstate);
    EXPECT_EQ(e.kind, c.kind) << c.sqlstate;
    EXPECT_EQ(e.retryable(), c.retryable) << c.sqlstate;
    EXPECT_TRUE(conn_->alive());
  }
}

// The real thing: a duplicate key, two serializable transactions writing
// the same row, and two transactions locking two rows in opposite orders.
TEST_F(PgConnectionTest, RealConflictsReportTheirSqlstate) {
  Script(
      "CREATE TABLE c (id int4 PRIMARY KEY, v int4 NOT NULL);"
      "INSERT INTO c VALUES (1, 0), (2, 0)");
  ASSERT_TRUE(conn_->Prepare("add", "INSERT INTO c VALUES ($1, 0)", {kInt4}).ok());
  PgParams one;
  one.Int4(1);
  PgError dup = conn_->Exec("add", one, nullptr);
  EXPECT_EQ(dup.kind, PgErrorKind::kUniqueViolation) << dup.message;
  EXPECT_EQ(dup.sqlstate, "23505");

  auto other = Connect(conninfo_);
  ASSERT_TRUE(other);
  const std::string begin = "BEGIN ISOLATION LEVEL SERIALIZABLE; SELECT v FROM c WHERE id = 1";
  ASSERT_TRUE(conn_->ExecScript(begin).ok());
  ASSERT_TRUE(other->ExecScript(begin).ok());
  ASSERT_TRUE(conn_->ExecScript("UPDATE c SET v = v + 1 WHERE id = 1; COMMIT").ok());
  PgError serial = other->ExecScript("UPDATE c SET v = v + 1 WHERE id = 1");
  EXPECT_EQ(serial.kind, PgErrorKind::kSerializationFailure) << serial.message;
  EXPECT_TRUE(serial.retryable());
  ASSERT_TRUE(other->ExecScript("ROLLBACK").ok());

  // Deadlock: each holds one row and asks for the other's. The server's
  // detector (deadlock_timeout, 1 s) ends one of the two.
  ASSERT_TRUE(conn_->ExecScript("BEGIN; UPDATE c SET v = 10 WHERE id = 1").ok());
  ASSERT_TRUE(other->ExecScript("BEGIN; UPDATE c SET v = 20 WHERE id = 2").ok());
  PgError first;
  std::thread t([&] { first = conn_->ExecScript("UPDATE c SET v = 11 WHERE id = 2"); });
  // Let the first wait on the lock before the second closes the cycle; if
  // it has not started waiting yet, the second simply waits in its place.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PgError second = other->ExecScript("UPDATE c SET v = 21 WHERE id = 1");
  // The victim's rollback frees the other, which the thread waits for.
  if (!second.ok()) {
    EXPECT_TRUE(other->ExecScript("ROLLBACK").ok());
  }
  t.join();
  if (!first.ok()) {
    EXPECT_TRUE(conn_->ExecScript("ROLLBACK").ok());
  }
  // Exactly one was chosen as the victim.
  ASSERT_NE(first.ok(), second.ok()) << first.message << " / " << second.message;
  const PgError& victim = first.ok() ? second : first;
  EXPECT_EQ(victim.kind, PgErrorKind::kDeadlock) << victim.message;
  EXPECT_EQ(victim.sqlstate, "40P01");
  EXPECT_TRUE((first.ok() ? conn_ : other)->ExecScript("COMMIT").ok());
}

class PgPipelineTest : public PgConnectionTest {
 protected:
  void SetUp() override {
    PgConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    Script("CREATE TABLE t (id int4 PRIMARY KEY, body bytea NOT NULL)");
    ASSERT_TRUE(
        conn_->Prepare("add", "INSERT INTO t VALUES ($1, $2) RETURNING id", {kInt4, kBytea}).ok());
    ASSERT_TRUE(conn_->Prepare("count", "SELECT count(*) FROM t", {}).ok());
  }
  std::vector<PgConnection::Step> Inserts(const std::vector<int32_t>& ids, size_t body = 8) {
    std::vector<PgConnection::Step> steps(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      steps[i].name = "add";
      steps[i].params.Int4(ids[i]).Bytea(std::string(body, 'b'));
    }
    return steps;
  }
  int64_t Count() {
    PgParams none;
    PgResult r;
    EXPECT_TRUE(conn_->Exec("count", none, &r).ok());
    return r.Int8(0, 0).value_or(-1);
  }
};

// A duplicate at each position of a batch of ten: the ones before it ran
// and are rolled back with it (one implicit transaction up to the sync),
// the ones after it never ran, and the connection is fine afterwards.
TEST_F(PgPipelineTest, OneFailingStatementAbortsTheBatchAndRollsItBack) {
  const int n = 10;
  for (int failing : {0, 4, n - 1}) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(1000 * failing + i);
    ids[static_cast<size_t>(failing)] = -1;  // -1 is in the table already
    ASSERT_TRUE(conn_->ExecScript("TRUNCATE t; INSERT INTO t VALUES (-1, '')").ok());
    auto steps = Inserts(ids);
    PgError e = conn_->Pipeline(steps);
    EXPECT_EQ(e.kind, PgErrorKind::kUniqueViolation) << failing << ": " << e.message;
    for (int i = 0; i < n; ++i) {
      const auto& s = steps[static_cast<size_t>(i)];
      if (i < failing) {
        EXPECT_TRUE(s.error.ok()) << i;
        EXPECT_EQ(s.result.Int4(0, 0), ids[static_cast<size_t>(i)]);
      } else if (i == failing) {
        EXPECT_EQ(s.error.kind, PgErrorKind::kUniqueViolation);
        EXPECT_FALSE(s.aborted);
      } else {
        EXPECT_TRUE(s.aborted) << i;
        EXPECT_FALSE(s.error.ok());
      }
    }
    EXPECT_TRUE(conn_->alive());
    EXPECT_EQ(Count(), 1) << "failing at " << failing;
  }
}

// A batch that all succeeds, one too big for the socket buffers both ways
// (a blocking sender would deadlock on it), and an empty one.
TEST_F(PgPipelineTest, WholeBatchesOfAnySizeCommit) {
  const struct {
    int count;
    size_t body;
  } cases[] = {{1, 8}, {50, 8}, {4000, 1024}, {0, 0}};
  int64_t total = 0;
  int32_t next = 0;
  for (const auto& c : cases) {
    std::vector<int32_t> ids;
    for (int i = 0; i < c.count; ++i) ids.push_back(next++);
    auto steps = Inserts(ids, c.body);
    PgError e = conn_->Pipeline(steps);
    ASSERT_TRUE(e.ok()) << c.count << ": " << e.message;
    for (size_t i = 0; i < steps.size(); ++i) {
      ASSERT_TRUE(steps[i].error.ok()) << i;
      ASSERT_EQ(steps[i].result.Int4(0, 0), ids[i]);
    }
    total += c.count;
    EXPECT_EQ(Count(), total);
  }
}

// Explicit transactions inside one pipeline: a failure rolls back its own
// transaction only, and the server skips the rest of the batch.
TEST_F(PgPipelineTest, ExplicitTransactionsInOneBatchCommitIndependently) {
  ASSERT_TRUE(conn_->Prepare("begin", "BEGIN", {}).ok());
  ASSERT_TRUE(conn_->Prepare("commit", "COMMIT", {}).ok());
  auto step = [](const std::string& name) {
    PgConnection::Step s;
    s.name = name;
    return s;
  };
  std::vector<PgConnection::Step> steps;
  steps.push_back(step("begin"));
  auto a = Inserts({1, 2});
  for (auto& s : a) steps.push_back(std::move(s));
  steps.push_back(step("commit"));
  steps.push_back(step("begin"));
  auto b = Inserts({3, 1, 4});
  for (auto& s : b) steps.push_back(std::move(s));
  steps.push_back(step("commit"));
  PgError e = conn_->Pipeline(steps);
  EXPECT_EQ(e.kind, PgErrorKind::kUniqueViolation);
  EXPECT_TRUE(steps[3].error.ok());  // the first COMMIT
  EXPECT_EQ(steps[6].error.kind, PgErrorKind::kUniqueViolation);
  EXPECT_TRUE(steps[7].aborted);
  EXPECT_TRUE(steps[8].aborted);
  EXPECT_EQ(Count(), 2);
  // The connection is out of the failed transaction.
  EXPECT_TRUE(conn_->ExecScript("SELECT 1").ok());
}

// A server that stops under an open connection: every call says the
// connection is lost, and so does a new one.
TEST(PgConnectionLost, AStoppedServerIsReportedAsLost) {
  std::string error;
  auto instance = PgInstance::Start(&error);
  ASSERT_TRUE(instance) << error;
  auto conn = Connect(instance->Conninfo());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Prepare("one", "SELECT 1", {}).ok());
  auto piped = Connect(instance->Conninfo());
  ASSERT_TRUE(piped);
  ASSERT_TRUE(piped->Prepare("one", "SELECT 1", {}).ok());
  PgParams none;
  ASSERT_TRUE(conn->Exec("one", none, nullptr).ok());
  ASSERT_TRUE(instance->Halt());

  PgError e = conn->Exec("one", none, nullptr);
  EXPECT_EQ(e.kind, PgErrorKind::kConnectionLost) << e.message;
  EXPECT_FALSE(conn->alive());
  EXPECT_EQ(conn->ExecScript("SELECT 1").kind, PgErrorKind::kConnectionLost);

  std::vector<PgConnection::Step> steps(3);
  for (auto& s : steps) s.name = "one";
  PgError p = piped->Pipeline(steps);
  EXPECT_EQ(p.kind, PgErrorKind::kConnectionLost) << p.message;
  for (const auto& s : steps)
    EXPECT_EQ(s.error.kind, PgErrorKind::kConnectionLost) << s.error.message;
  EXPECT_FALSE(piped->alive());

  PgError open;
  EXPECT_FALSE(PgConnection::Open(instance->Conninfo() + " connect_timeout=5", &open));
  EXPECT_EQ(open.kind, PgErrorKind::kConnectionLost);
}

}  // namespace
}  // namespace vexa::server::pg
