// The PostgreSQL backend on a private server: the storage contract suite,
// and what only this backend has: the schema check at open, a failed write
// of one step undone alone though it was sent with later statements, two
// connections taking group ids of one owner at once, and the nudges an
// administration command sends a running server.
#include "server/storage/postgres/postgres_storage.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/accounts/rules.h"
#include "server/admin/admin.h"
#include "server/storage/postgres/migrations.h"
#include "tests/server/postgres/pg_test_database.h"
#include "tests/server/storage_contract.h"
#include "vexa/codes.h"

namespace vexa::server {
namespace {

using pg::PgParams;
using testing::StorageBackend;
using testing::StorageContractTest;
using testing::TestHead;
using testing::TestPassword;

// A fresh database of the shared instance with the schema; its conninfo, or
// empty after failing the test.
std::string MigratedDatabase() {
  const std::string conninfo = vexa::testing::FreshDatabase();
  if (conninfo.empty()) return "";
  std::unique_ptr<pg::PgConnection> conn = vexa::testing::ConnectOrFail(conninfo);
  if (!conn) return "";
  const pg::MigrationOutcome out = pg::ApplyMigrations(*conn);
  EXPECT_TRUE(out.error.ok()) << out.error.message;
  return out.error.ok() ? conninfo : "";
}

std::unique_ptr<Storage> OpenFresh() {
  const std::string conninfo = MigratedDatabase();
  if (conninfo.empty()) return nullptr;
  return OpenPostgresStorage(conninfo);
}

INSTANTIATE_TEST_SUITE_P(Postgres, StorageContractTest,
                         ::testing::Values(StorageBackend{"postgres", OpenFresh}),
                         testing::StorageBackendName);

class PostgresStorageTest : public vexa::testing::FreshDatabaseTest {};

TEST_F(PostgresStorageTest, AnOlderSchemaAsksForMigrateAndANewerOneIsRefused) {
  try {
    OpenPostgresStorage(conninfo_);
    ADD_FAILURE() << "a database without the schema was opened";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("run vexa-server migrate"), std::string::npos) << e.what();
  }
  ASSERT_TRUE(pg::ApplyMigrations(*conn_).error.ok());
  EXPECT_NO_THROW(OpenPostgresStorage(conninfo_));
  Script("INSERT INTO schema_version (version) VALUES (999)");
  try {
    OpenPostgresStorage(conninfo_);
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
  EXPECT_THROW(OpenPostgresStorage("host=127.0.0.1 port=1 connect_timeout=5"), StorageError)
      << "no server there";
}

TEST_F(PostgresStorageTest, AStepsFailedWriteIsUndoneAloneThoughItWasSentLater) {
  ASSERT_TRUE(pg::ApplyMigrations(*conn_).error.ok());
  // A rule of the test's own that a remark breaks.
  Script("ALTER TABLE contacts ADD CONSTRAINT no_bad CHECK (remark <> '\\x626164'::bytea)");
  std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
  for (uint32_t id : {1u, 2u}) ASSERT_TRUE(s->AddUser(MakeProfile(id, "u"), TestPassword(1)));

  s->BeginBatch();
  s->BeginStep();
  s->AddContact(1, 2, TestHead(1, "good", 0));  // queued, no answer awaited
  s->EndStep();
  s->BeginStep();
  s->RaiseDataVersion(1);
  s->AddContact(2, 1, TestHead(1, "bad", 0));  // queued too: fails at EndStep
  EXPECT_THROW(s->EndStep(), StorageError);
  EXPECT_TRUE(s->UndoStep()) << "the earlier step stays";
  s->BeginStep();
  s->RaiseDataVersion(2);
  s->EndStep();
  s->CommitBatch();

  EXPECT_EQ(s->FindContact(1, 2)->remark, "good");
  EXPECT_FALSE(s->FindContact(2, 1).has_value());
  EXPECT_EQ(s->DataVersion(1), 1u) << "the failed step's other write is gone with it";
  EXPECT_EQ(s->DataVersion(2), 2u);

  // Outside a batch a failing write is refused at once, and leaves nothing.
  EXPECT_THROW(s->AddContact(2, 1, TestHead(1, "bad", 0)), StorageError);
  s->RemoveOutbox(1, {});  // nothing to send
  EXPECT_EQ(s->CountContacts(2), 0u);
}

TEST_F(PostgresStorageTest, TwoConnectionsTakingGroupIdsOfOneOwnerNeverShareOne) {
  ASSERT_TRUE(pg::ApplyMigrations(*conn_).error.ok());
  {
    std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
    ASSERT_TRUE(s->AddUser(MakeProfile(1, "u"), TestPassword(1)));
  }
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 5;
  std::vector<int32_t> ids[2];
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 2; ++lane) {
    lanes.emplace_back([&, lane] {
      std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
      for (int b = 0; b < kBatches; ++b) {
        s->BeginBatch();
        for (int i = 0; i < kPerBatch; ++i) {
          s->BeginStep();
          std::optional<int32_t> id = s->AddGroup(
              1, "g" + std::to_string(lane) + "-" + std::to_string(b) + "-" + std::to_string(i),
              accounts::kLastGroupId);
          s->EndStep();
          if (id) ids[lane].push_back(*id);
        }
        s->CommitBatch();
      }
    });
  }
  for (std::thread& t : lanes) t.join();
  std::set<int32_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  constexpr size_t kAll = 2 * kBatches * kPerBatch;
  EXPECT_EQ(ids[0].size() + ids[1].size(), kAll);
  EXPECT_EQ(all.size(), kAll) << "an id was handed out twice";
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), static_cast<int32_t>(kAll)) << "none skipped";
  std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
  EXPECT_EQ(s->CountGroups(1), kAll);
}

// Two lanes (connections, each with batches of several steps as the
// committer runs them) on the same accounts at once: messages for the same
// recipients against one bound, and the same pairs made and removed as
// contacts from both ends.
TEST_F(PostgresStorageTest, TwoLanesRacingOnTheSameAccountsKeepEveryInvariant) {
  ASSERT_TRUE(pg::ApplyMigrations(*conn_).error.ok());
  constexpr uint32_t kUsers = 8;
  {
    std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
    for (uint32_t id = 1; id <= kUsers; ++id) {
      ASSERT_TRUE(s->AddUser(MakeProfile(id, "u"), TestPassword(1)));
    }
  }
  accounts::AccountLimits limits;
  limits.max_contacts = 100;
  limits.max_groups = 10;
  limits.max_pending_requests = 100;
  limits.queue = {3, 1000};
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  const auto lane = [&](uint32_t lane_id) {
    std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
    const auto step = [&](const std::function<void()>& work) {
      s->BeginStep();
      try {
        work();
        s->EndStep();
      } catch (const StorageError&) {
        // A deadlock between the lanes' batches fails one step; the
        // invariants hold all the same.
        ++failures;
        if (!s->UndoStep()) throw;
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      s->BeginBatch();
      for (uint32_t to = 1; to <= kUsers; ++to) {
        step([&] {
          OutboxItem item;
          item.owner = to;
          item.kind = OutboxKind::kMessage;
          item.peer = lane_id;
          item.body = "m";
          accounts::StoreMessage(*s, limits.queue, item);
        });
      }
      // The pair (1, 2) and (3, 4) from both ends: lane 1 asks and lane 2
      // answers, and each removes now and then.
      for (uint32_t a : {1u, 3u}) {
        const uint32_t b = a + 1;
        step([&] {
          if (lane_id == 1) {
            std::optional<ProfileInfo> pass_on;
            accounts::AskContact(*s, limits, a, b, 1, &pass_on);
          } else {
            accounts::AnswerRequest(*s, limits, b, a, VexaContactAnswer::Accepted, "", 1);
          }
        });
        if (round % 3 == static_cast<int>(lane_id)) {
          step([&] { accounts::RemoveContact(*s, lane_id == 1 ? a : b, lane_id == 1 ? b : a); });
        }
      }
      s->CommitBatch();
    }
  };
  std::thread one(lane, 1);
  std::thread two(lane, 2);
  one.join();
  two.join();

  std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_);
  for (uint32_t id = 1; id <= kUsers; ++id) {
    EXPECT_EQ(s->CountOutboxMessages(id), 3u) << "the bound, neither passed nor short: " << id;
    for (uint32_t peer = 1; peer <= kUsers; ++peer) {
      EXPECT_EQ(s->FindContact(id, peer).has_value(), s->FindContact(peer, id).has_value())
          << "a contact on one side only: " << id << " and " << peer;
    }
  }
  RecordProperty("failed_steps", failures.load());
}

int64_t Count(pg::PgConnection& conn, const std::string& sql) {
  PgParams none;
  pg::PgResult r;
  pg::PgError e = conn.Prepare("count " + sql, sql, {});
  if (e.ok()) e = conn.Exec("count " + sql, none, &r);
  EXPECT_TRUE(e.ok()) << e.message;
  return r.Int8(0, 0).value_or(-1);
}

TEST_F(PostgresStorageTest, ACommitWhoseAnswerIsLostIsReportedAsItWent) {
  ASSERT_TRUE(pg::ApplyMigrations(*conn_).error.ok());
  // In the second case the commit hangs (a deferred trigger sleeps for the
  // connection named "hang"), so the answer is lost before the batch is
  // durable; ending that server process ends the sleep.
  Script(
      "CREATE FUNCTION hang() RETURNS trigger LANGUAGE plpgsql AS $$"
      " BEGIN IF NEW.node = 'hang' THEN PERFORM pg_sleep(30); END IF;"
      " RETURN NULL; END $$;"
      "CREATE CONSTRAINT TRIGGER hang AFTER INSERT ON batch_markers DEFERRABLE INITIALLY DEFERRED"
      " FOR EACH ROW EXECUTE FUNCTION hang()");
  struct Case {
    const char* what;
    bool durable;
  } const cases[] = {{"committed, answer lost", true}, {"lost before the commit", false}};
  uint32_t user = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PostgresOptions options;
    options.node = c.durable ? "fine" : "hang";
    const int64_t users_before = Count(*conn_, "SELECT count(*) FROM users");
    options.before_commit_answer = [&](int socket) {
      if (c.durable) {
        // Until the batch is visible from elsewhere (bounded), then the
        // answer is lost on the way.
        for (int i = 0; i < 200 && Count(*conn_, "SELECT count(*) FROM users") == users_before;
             ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      // An unconnected socket in its place: the answer, even one already
      // arrived, is never read, and the connection itself closes.
      const int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(dead, 0);
      ::dup2(dead, socket);
      ::close(dead);
    };
    std::unique_ptr<Storage> s = OpenPostgresStorage(conninfo_, options);
    s->BeginBatch();
    ASSERT_TRUE(s->AddUser(MakeProfile(++user, "u"), TestPassword(1)));
    if (c.durable) {
      EXPECT_NO_THROW(s->CommitBatch()) << "the marker is found";
    } else {
      EXPECT_THROW(s->CommitBatch(), StorageError) << "no marker";
    }
    EXPECT_EQ(s->FindProfile(user).has_value(), c.durable) << "the storage works on";
    EXPECT_EQ(Count(*conn_,
                    "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND"
                    " query LIKE '%batch_markers%'"),
              0)
        << "no process of the lost connection is left";
    EXPECT_EQ(Count(*conn_, "SELECT count(*) FROM users") - users_before, c.durable ? 1 : 0);
  }
}

TEST_F(PostgresStorageTest, AnAdministrationCommandsChangesNudgeTheServer) {
  ASSERT_TRUE(pg::ApplyMigrations(*conn_).error.ok());
  std::unique_ptr<Storage> server = OpenPostgresStorage(conninfo_);
  PostgresOptions admin_options;
  admin_options.announce_changes = true;
  std::unique_ptr<Storage> admin = OpenPostgresStorage(conninfo_, admin_options);
  std::unique_ptr<Storage> other = OpenPostgresStorage(conninfo_);

  EXPECT_FALSE(server->TakeNudge()) << "the first call takes the reference";
  ASSERT_TRUE(server->AddUser(MakeProfile(1, "one"), TestPassword(1)));
  ASSERT_TRUE(other->AddUser(MakeProfile(3, "three"), TestPassword(1)));
  EXPECT_FALSE(server->TakeNudge()) << "its own and another server's writes are no news";

  ASSERT_TRUE(admin->AddUser(MakeProfile(2, "two"), TestPassword(1)));
  // The nudge is sent with the commit; it arrives a moment later.
  bool nudged = false;
  for (int i = 0; i < 200 && !nudged; ++i) {
    nudged = server->TakeNudge();
    if (!nudged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(nudged);
  EXPECT_FALSE(server->TakeNudge()) << "one nudge, one yes";
  EXPECT_TRUE(server->FindProfile(2).has_value());

  // In a batch the nudge goes with the commit, not before.
  admin->BeginBatch();
  admin->RaiseDataVersion(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(server->TakeNudge());
  admin->CommitBatch();
  nudged = false;
  for (int i = 0; i < 200 && !nudged; ++i) {
    nudged = server->TakeNudge();
    if (!nudged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(nudged);
}

}  // namespace
}  // namespace vexa::server
