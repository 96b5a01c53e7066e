// Backups of a running server's database and their restore, as an operator
// takes them: `vexa-server backup` while two clients send messages for
// offline users, the copy checked against the live database once it is
// quiet (the same users and contacts; the outbox as it stood at one moment
// of the load: every item stored before that moment and none after), and
// `restore` refusing while a server runs, refusing copies it cannot use, and
// putting a copy back over a database that a killed server left with its
// write-ahead log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/admin/admin.h"
#include "server/core/password_hash.h"
#include "server/core/protocol.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/e2e/server_process.h"
#include "tests/server/raw_client.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::RawClient;
using server::testing::RawFrame;
using ::testing::HasSubstr;

constexpr uint32_t kAnn = 1001;  // sends to cy
constexpr uint32_t kBob = 1002;  // sends to dee
constexpr uint32_t kCy = 1003;   // offline
constexpr uint32_t kDee = 1004;  // offline
constexpr uint32_t kEve = 1005;  // offline, with a large outbox stored before the server starts
// Users and a ring of contacts among them, so that the tables span pages.
constexpr uint32_t kCrowdFirst = 2000;
constexpr uint32_t kCrowd = 300;

std::string U32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string Password(uint32_t id) {
  return "pw" + std::to_string(id);
}

// A chat message to `to`: the number `n` in six digits, then 400 dots.
std::string Chat(uint32_t to, uint32_t n) {
  char number[16];
  std::snprintf(number, sizeof number, "%06u", n);
  return U32(1) + U32(0) + U32(to) + std::string(24, '\0') + number + std::string(400, '.') +
         std::string(1, '\0');
}

// The rows of a query on a database opened read-only, each row's columns
// joined with '|'. Empty with a failure added when it cannot be read.
std::vector<std::string> Rows(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << db << ": " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << db << ": " << sql << ": " << sqlite3_errmsg(handle);
  } else {
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i == 0 ? "" : "|") +
               std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << db << ": " << sql << ": " << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

// Whether two lists of rows are equal; when not, where they first differ.
::testing::AssertionResult SameRows(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const auto row = [i](const std::vector<std::string>& rows) {
    return i < rows.size() ? rows[i].substr(0, 100) : std::string("(none)");
  };
  return ::testing::AssertionFailure()
         << a.size() << " rows and " << b.size() << ", the first difference at row " << i << ": "
         << row(a) << " against " << row(b);
}

int64_t Number(const fs::path& db, const std::string& sql) {
  const std::vector<std::string> rows = Rows(db, sql);
  return rows.empty() ? -1 : std::stoll(rows.front());
}

// What must be equal in a copy and its database, by table: every column
// but those a login changes (online, the session's values, the last login).
const char kUsers[] =
    "SELECT id, hex(profile), pw_iterations, hex(pw_salt), hex(pw_hash), next_group "
    "FROM users ORDER BY id";
const char kContacts[] =
    "SELECT owner, peer, since, hex(remark), group_id FROM contacts ORDER BY owner, peer";
const char kOutbox[] = "SELECT id, owner, kind, peer, code, hex(body) FROM outbox ORDER BY id";

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// A client that logs in and sends messages for `to` in windows, each
// message stored (ChatEvent 1, sent once it is durable) before the next
// window goes, until told to stop; then `after_stop` windows more.
class Sender {
 public:
  static constexpr uint32_t kWindow = 8;
  static constexpr uint32_t kMost = 6000;  // a bound, far from the recipient's

  Sender(uint16_t port, const fs::path& ca_file, uint32_t user, uint32_t to)
      : user_(user), to_(to) {
    client_ = std::make_unique<RawClient>();
    server::testing::TlsOptions tls;
    tls.ca_file = ca_file;
    std::string login = Password(user);
    login.resize(64, '\0');
    std::string error;
    const bool ok = client_->Connect(port) && client_->StartTls(tls, &error) &&
                    client_->Send(MainType::Account, 1, U32(user) + login + U32(1));
    const std::optional<RawFrame> reply =
        ok ? client_->ReadPair(MainType::Account, 1) : std::nullopt;
    logged_in_ = reply && reply->payload.substr(0, 4) == U32(VexaLoginStatus::Accepted);
  }
  ~Sender() {
    Stop();
    Join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool logged_in() const { return logged_in_; }

  void Run(uint32_t after_stop) {
    thread_ = std::thread([this, after_stop] {
      uint32_t left = after_stop;
      while (stored_ < kMost && (!stop_ || left-- > 0)) {
        for (uint32_t i = 0; i < kWindow; ++i) {
          if (!client_->Send(MainType::Chat, 0, Chat(to_, stored_ + i))) return Fail("send");
        }
        for (uint32_t i = 0; i < kWindow; ++i) {
          const std::optional<RawFrame> event = client_->ReadPair(MainType::Chat, 1);
          if (!event || event->payload != U32(VexaChatEvent::Queued) + U32(to_)) {
            return Fail("no ChatEvent 1 for a stored message");
          }
          ++stored_;
        }
      }
    });
  }
  void Stop() { stop_ = true; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint32_t stored() const { return stored_; }
  const std::string& failure() const { return failure_; }

 private:
  void Fail(const char* what) { failure_ = "user " + std::to_string(user_) + ": " + what; }

  uint32_t user_;
  uint32_t to_;
  std::unique_ptr<RawClient> client_;
  bool logged_in_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> stored_{0};
  std::string failure_;  // written by the thread, read after Join
};

class ServerBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KillChildrenOnFatalSignal();  // no server left running if this process aborts
    dir_ = cwd_.path() / "server";
    fs::create_directory(dir_);
    server_ = std::make_unique<ServerProcess>(dir_);
    Prepare();
    ASSERT_TRUE(server_->InitTls());
    ASSERT_TRUE(server_->Start()) << server_->first_line() << "\n" << server_->Log();
  }

  void TearDown() override {
    if (server_->running()) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Log();
    }
    if (HasFailure()) std::cerr << "server log:\n" << server_->Log();
  }

  // The users (cheaply hashed passwords), their contacts, and eve's outbox
  // of 2,000 messages of 1 KB, in one transaction.
  void Prepare() {
    std::unique_ptr<server::Storage> storage = server::OpenSqliteStorage(db().string());
    storage->BeginBatch();
    std::vector<uint32_t> users = {kAnn, kBob, kCy, kDee, kEve};
    for (uint32_t i = 0; i < kCrowd; ++i) users.push_back(kCrowdFirst + i);
    for (const uint32_t id : users) {
      ASSERT_TRUE(storage->AddUser(server::MakeProfile(id, "u" + std::to_string(id)),
                                   server::HashPassword(Password(id), 1000)));
    }
    std::vector<std::pair<uint32_t, uint32_t>> contacts = {{kAnn, kCy}, {kBob, kDee}, {kAnn, kBob}};
    for (uint32_t i = 0; i < kCrowd; ++i) {
      contacts.emplace_back(kCrowdFirst + i, kCrowdFirst + (i + 1) % kCrowd);
    }
    for (const auto& [a, b] : contacts) {
      storage->AddContact(a, b, server::ContactHead{});
      storage->AddContact(b, a, server::ContactHead{});
    }
    for (uint32_t n = 0; n < 2000; ++n) {
      server::OutboxItem item;
      item.owner = kEve;
      item.peer = kCrowdFirst;
      item.body = Chat(kEve, n) + std::string(600, 'e');
      storage->AddOutbox(item);
    }
    storage->CommitBatch();
  }

  fs::path db() const { return dir_ / "server.db"; }

  // `vexa-server ARGS...`, its exit status; its output in *out, *err.
  int Run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), VEXA_SERVER_BIN);
    return RunProgram(args, "", out, err);
  }

  ScopedTempCwd cwd_;
  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerBackupTest, ACopyTakenUnderChatLoadIsTheDatabaseOfOneMomentOfIt) {
  Sender ann(server_->port(), server_->ca_file(), kAnn, kCy);
  Sender bob(server_->port(), server_->ca_file(), kBob, kDee);
  ASSERT_TRUE(ann.logged_in());
  ASSERT_TRUE(bob.logged_in());
  // After the backup each sends three windows more: stored after its end.
  constexpr uint32_t kAfter = 3;
  ann.Run(kAfter);
  bob.Run(kAfter);
  for (int i = 0; i < 600 && (ann.stored() < 100 || bob.stored() < 100); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(ann.stored(), 100u) << ann.failure();
  ASSERT_GE(bob.stored(), 100u) << bob.failure();

  const fs::path copy = cwd_.path() / "backups" / "chat.db";
  fs::create_directory(copy.parent_path());
  const std::map<uint32_t, uint32_t> before = {{kCy, ann.stored()}, {kDee, bob.stored()}};
  std::string out;
  std::string err;
  ASSERT_EQ(Run({"backup", "--db", db().string(), "--to", copy.string()}, &out, &err), 0) << err;
  const std::map<uint32_t, uint32_t> after = {{kCy, ann.stored()}, {kDee, bob.stored()}};
  EXPECT_THAT(out, HasSubstr("backed up " + db().string() + " to " + copy.string()));
  ann.Stop();
  bob.Stop();
  ann.Join();
  bob.Join();
  ASSERT_EQ(ann.failure(), "");
  ASSERT_EQ(bob.failure(), "");
  EXPECT_GT(after.at(kCy), before.at(kCy)) << "the load went on while the copy was taken";

  // The copy, alone in its folder, its owner's only.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"chat.db"});
  EXPECT_EQ(Mode(copy), 0600u);
  EXPECT_EQ(Rows(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  // Quiet now: the users and contacts are those of the live database.
  EXPECT_TRUE(SameRows(Rows(copy, kUsers), Rows(db(), kUsers)));
  EXPECT_TRUE(SameRows(Rows(copy, kContacts), Rows(db(), kContacts)));
  EXPECT_EQ(Number(copy, "SELECT count(*) FROM users"), 5 + kCrowd);
  // The outbox is the live one as it stood at one moment: its items are
  // the live ones up to the last item of the copy, none missing, and the
  // live database stored more after the copy was taken.
  const std::vector<std::string> copied = Rows(copy, kOutbox);
  const std::vector<std::string> live = Rows(db(), kOutbox);
  ASSERT_LT(copied.size(), live.size());
  EXPECT_TRUE(
      SameRows(copied, std::vector<std::string>(live.begin(), live.begin() + copied.size())))
      << "a prefix of the live outbox";
  for (const auto& [user, stored_before] : before) {
    SCOPED_TRACE("the messages for " + std::to_string(user));
    const std::string of = " FROM outbox WHERE owner = " + std::to_string(user);
    const int64_t in_copy = Number(copy, "SELECT count(*)" + of);
    // Every message stored before the backup began; at most those stored
    // by its end and a window on its way.
    EXPECT_GE(in_copy, int64_t(stored_before));
    EXPECT_LE(in_copy, int64_t(after.at(user) + Sender::kWindow));
    EXPECT_GE(Number(db(), "SELECT count(*)" + of), in_copy + int64_t(kAfter * Sender::kWindow));
  }
  EXPECT_EQ(Number(copy, "SELECT count(*) FROM outbox WHERE owner = " + std::to_string(kEve)),
            2000);
  // The totals the triggers keep agree with the rows: no page of one moment
  // beside a page of another.
  EXPECT_TRUE(SameRows(Rows(copy,
                            "SELECT owner, messages, bytes FROM outbox_totals "
                            "WHERE messages > 0 ORDER BY owner"),
                       Rows(copy,
                            "SELECT owner, count(*), sum(length(body)) FROM outbox "
                            "WHERE kind = 1 GROUP BY owner ORDER BY owner")));
}

TEST_F(ServerBackupTest, RefusesWhatWouldLoseDataAndSaysWhy) {
  const fs::path copy = cwd_.path() / "chat.db";
  ASSERT_EQ(Run({"backup", "--db", db().string(), "--to", copy.string()}), 0);
  const std::string first = ReadBytes(copy);
  WriteBytes(cwd_.path() / "junk.db", std::string(8192, 'j'));
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((cwd_.path() / "other.db").c_str(), &other), SQLITE_OK);
    sqlite3_exec(other, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  const std::string at = cwd_.path().string() + "/";
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"a backup over an existing file",
       {"backup", "--db", db().string(), "--to", copy.string()},
       copy.string() + " exists already; give --force to replace it"},
      {"a backup of no database",
       {"backup", "--db", at + "absent.db", "--to", at + "new.db"},
       at + "absent.db: no such database"},
      {"a backup into no folder",
       {"backup", "--db", db().string(), "--to", at + "no/such/folder/new.db"},
       at + "no/such/folder/new.db: cannot make a file beside it: no such file"},
      {"a backup onto the database",
       {"backup", "--db", db().string(), "--to", db().string()},
       db().string() + " is the database itself"},
      {"a backup of a PostgreSQL database",
       {"backup", "--db", "postgres://vexa@localhost/vexa", "--to", at + "new.db"},
       "pg_dump"},
      {"a restore under a running server",
       {"restore", "--from", copy.string(), "--db", db().string()},
       "a server runs on " + db().string() + ": stop it first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    std::string err;
    EXPECT_EQ(Run(c.args, &out, &err), 1);
    EXPECT_THAT(err, HasSubstr(c.says));
  }
  EXPECT_EQ(ReadBytes(copy), first) << "the existing file is left as it was";
  EXPECT_FALSE(fs::exists(at + "absent.db")) << "a backup makes no database";
  EXPECT_FALSE(fs::exists(at + "new.db"));
  EXPECT_TRUE(server_->running());

  // --force replaces the file, with a copy of now.
  ASSERT_TRUE(server_->AddUser(4000, "newcomer", "pw-new"));
  ASSERT_EQ(Run({"backup", "--db", db().string(), "--to", copy.string(), "--force"}), 0);
  EXPECT_EQ(Number(copy, "SELECT count(*) FROM users WHERE id = 4000"), 1);

  // With the server stopped, copies that are no database of ours are
  // refused, and the database stays as it was.
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  std::string damaged = ReadBytes(copy);
  for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 20000 && i < damaged.size(); ++i) {
    damaged[i] = char(i * 7);
  }
  WriteBytes(at + "damaged.db", damaged);
  const std::vector<std::string> users_before = Rows(db(), kUsers);
  const struct {
    const char* what;
    std::string from;
    std::string says;
  } copies[] = {
      {"no file", at + "absent.db", at + "absent.db: no such file"},
      {"not a database", at + "junk.db", at + "junk.db: cannot be checked: file is not a database"},
      {"a damaged copy", at + "damaged.db", at + "damaged.db: "},
      {"another program's database", at + "other.db", at + "other.db: not a vexa-server database"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(Run({"restore", "--from", c.from, "--db", db().string()}, nullptr, &err), 1);
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_TRUE(SameRows(Rows(db(), kUsers), users_before));
  }
}

TEST_F(ServerBackupTest, RestorePutsTheCopyBackOverWhatAKilledServerLeft) {
  const fs::path copy = cwd_.path() / "chat.db";
  ASSERT_EQ(Run({"backup", "--db", db().string(), "--to", copy.string()}), 0);
  const std::vector<std::string> copied_outbox = Rows(copy, kOutbox);

  // Changes after the copy, left in the write-ahead log of a server killed
  // before it could fold the log into the database.
  ASSERT_TRUE(server_->AddUser(4000, "newcomer", "pw-new"));
  {
    Sender ann(server_->port(), server_->ca_file(), kAnn, kCy);
    ASSERT_TRUE(ann.logged_in());
    ann.Stop();
    ann.Run(5);
    ann.Join();
    ASSERT_EQ(ann.failure(), "");
  }
  server_->Stop(SIGKILL);
  ASSERT_GT(fs::file_size(fs::path(db().string() + "-wal")), 0u);

  std::string out;
  std::string err;
  ASSERT_EQ(Run({"restore", "--from", copy.string(), "--db", db().string()}, &out, &err), 0) << err;
  EXPECT_THAT(out, HasSubstr("restored " + db().string() + " from " + copy.string()));
  EXPECT_EQ(Rows(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(SameRows(Rows(db(), kUsers), Rows(copy, kUsers)));
  EXPECT_TRUE(SameRows(Rows(db(), kOutbox), copied_outbox));
  EXPECT_EQ(Number(db(), "SELECT count(*) FROM users WHERE id = 4000"), 0);
  EXPECT_EQ(Mode(db()), 0600u);

  // The server serves the restored database: cy gets what waited at the copy.
  ASSERT_TRUE(server_->Start()) << server_->first_line() << "\n" << server_->Log();
  RawClient cy;
  server::testing::TlsOptions tls;
  tls.ca_file = server_->ca_file();
  std::string login = Password(kCy);
  login.resize(64, '\0');
  ASSERT_TRUE(cy.Connect(server_->port()));
  ASSERT_TRUE(cy.StartTls(tls, &err)) << err;
  ASSERT_TRUE(cy.Send(MainType::Account, 1, U32(kCy) + login + U32(1)));
  const std::optional<RawFrame> reply = cy.ReadPair(MainType::Account, 1);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload.substr(0, 4), U32(VexaLoginStatus::Accepted));
  const int64_t waiting =
      Number(copy, "SELECT count(*) FROM outbox WHERE owner = " + std::to_string(kCy));
  EXPECT_EQ(waiting, 0) << "the copy was taken before anything was sent to cy";
  ASSERT_TRUE(cy.Send(MainType::Session, 0));
  EXPECT_TRUE(cy.ReadPair(MainType::Account, 7).has_value());
  EXPECT_FALSE(cy.ReadPair(MainType::Chat, 0, std::chrono::milliseconds(500)).has_value())
      << "nothing of what the killed server stored after the copy";
}

}  // namespace
}  // namespace vexa::testing
