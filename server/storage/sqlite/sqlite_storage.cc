// Storage on SQLite's C API. Every statement is prepared once, when the
// database is opened, and run with bound parameters; nothing that comes from
// a client or a command line is ever part of SQL text.
//
// Durability: WAL with synchronous=FULL, so a committed batch has been synced
// to the log before CommitBatch returns and survives a crash or a power cut.
// A batch is one IMMEDIATE transaction, a step one savepoint inside it.
#include "server/storage/sqlite/sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace vexa::server {
namespace {

// Migrations, one per schema version: entry i brings a database from version
// i to version i + 1. Never change an entry once released; append a new one.
const char* const kMigrations[] = {
    // 0 -> 1: the first schema.
    "CREATE TABLE users("
    "  id INTEGER PRIMARY KEY,"
    "  profile BLOB NOT NULL,"  // the 116-byte profile body
    "  pw_iterations INTEGER NOT NULL,"
    "  pw_salt BLOB NOT NULL,"
    "  pw_hash BLOB NOT NULL,"
    "  data_version INTEGER NOT NULL DEFAULT 1,"
    "  next_group INTEGER NOT NULL DEFAULT 1,"
    "  online INTEGER NOT NULL DEFAULT 0,"
    "  session_value INTEGER NOT NULL DEFAULT 0,"
    "  relay_value INTEGER NOT NULL DEFAULT 0,"
    "  last_login INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE contacts("
    "  owner INTEGER NOT NULL,"
    "  peer INTEGER NOT NULL,"
    "  since INTEGER NOT NULL,"
    "  remark BLOB NOT NULL,"
    "  group_id INTEGER NOT NULL,"
    "  PRIMARY KEY(owner, peer)) WITHOUT ROWID;"
    "CREATE TABLE subgroups("
    "  owner INTEGER NOT NULL,"
    "  id INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  PRIMARY KEY(owner, id)) WITHOUT ROWID;"
    "CREATE TABLE requests("
    "  seq INTEGER PRIMARY KEY,"
    "  target INTEGER NOT NULL,"
    "  requester INTEGER NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  UNIQUE(target, requester));"
    "CREATE INDEX requests_by_requester ON requests(requester);"
    "CREATE TABLE outbox("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  owner INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  peer INTEGER NOT NULL,"
    "  code INTEGER NOT NULL,"
    "  body BLOB NOT NULL);"
    "CREATE INDEX outbox_by_owner ON outbox(owner, id);",
    // 1 -> 2: each owner's count and bytes of stored messages (kind 1), kept
    // by triggers, so that the bound checked before each message is stored
    // costs one row's read rather than a scan of the owner's outbox (which
    // made every store slower the more waited).
    "CREATE TABLE outbox_totals("
    "  owner INTEGER PRIMARY KEY,"
    "  messages INTEGER NOT NULL,"
    "  bytes INTEGER NOT NULL);"
    "INSERT INTO outbox_totals(owner, messages, bytes)"
    "  SELECT owner, count(*), sum(length(body)) FROM outbox WHERE kind = 1 GROUP BY owner;"
    "CREATE TRIGGER outbox_message_added AFTER INSERT ON outbox WHEN new.kind = 1 BEGIN"
    "  INSERT INTO outbox_totals(owner, messages, bytes) VALUES(new.owner, 1, length(new.body))"
    "    ON CONFLICT(owner) DO UPDATE SET messages = messages + 1, bytes = bytes + excluded.bytes;"
    "END;"
    "CREATE TRIGGER outbox_message_removed AFTER DELETE ON outbox WHEN old.kind = 1 BEGIN"
    "  UPDATE outbox_totals SET messages = messages - 1, bytes = bytes - length(old.body)"
    "    WHERE owner = old.owner;"
    "END;",
    // 2 -> 3: unlocks from `user unlock` for the running server's throttle.
    "CREATE TABLE throttle_clears("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  user INTEGER NOT NULL,"    // 0: none
    "  address BLOB NOT NULL);",  // empty: none
    // 3 -> 4: accounts an operator disabled; administration changes to
    // accounts for the running server; broadcasts, stored once, with each
    // user's place in them (a user added later starts past those stored
    // before it, so the column's default of 0 is for the users of now).
    "ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE users ADD COLUMN broadcasts_taken INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE account_changes("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  user INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL);"
    "CREATE TABLE broadcasts("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  text BLOB NOT NULL,"
    "  created INTEGER NOT NULL);",
    // 4 -> 5: the node a user is online on, so that a server clears its own
    // users' marks alone. A mark left by a server that ran alone is that
    // server's, the default node's.
    ("ALTER TABLE users ADD COLUMN online_node BLOB NOT NULL DEFAULT x'';"
     "UPDATE users SET online_node = CAST('local' AS BLOB) WHERE online <> 0;"),
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion,
              "one migration per schema version");
static_assert(std::string_view(kDefaultNode) == "local", "the node of migration 4 -> 5");

// SQLite's own automatic checkpoint, after a commit that leaves this many
// pages or more in the WAL, but one whose failure (a full disk, when the
// database file must grow) is not reported by the commit before it: that
// commit is durable all the same, and the committer must not take it for a
// failure and run its jobs again. A checkpoint that fails is tried again
// after the next commit.
constexpr int kCheckpointPages = 1000;

int CheckpointAfterCommit(void*, sqlite3* db, const char* name, int pages) {
  if (pages >= kCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  throw StorageError(std::string(what) + ": " + sqlite3_errmsg(db));
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      Fail(db, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() { return stmt_; }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One use of a prepared statement: binds, steps, reads, and resets it at the
// end of the scope so that it holds no read lock afterwards.
class Query {
 public:
  explicit Query(Statement& statement) : s_(statement) {}
  ~Query() {
    sqlite3_reset(s_.get());
    sqlite3_clear_bindings(s_.get());
  }
  Query& Bind(int index, int64_t value) {
    Check(sqlite3_bind_int64(s_.get(), index, value));
    return *this;
  }
  Query& Bind(int index, const void* bytes, size_t size) {
    // A zero-length blob, not NULL, even for an empty text.
    Check(sqlite3_bind_blob64(s_.get(), index, size == 0 ? "" : bytes, size, SQLITE_TRANSIENT));
    return *this;
  }
  Query& Bind(int index, const std::string& bytes) {
    return Bind(index, bytes.data(), bytes.size());
  }

  // True with a row to read, false when done.
  bool Step() {
    const int rc = sqlite3_step(s_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(s_.db(), "step");
  }
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int column) { return sqlite3_column_int64(s_.get(), column); }
  std::string Blob(int column) {
    const void* bytes = sqlite3_column_blob(s_.get(), column);
    const int size = sqlite3_column_bytes(s_.get(), column);
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
  }
  // Copies a blob into a fixed field, cut to the field and zero-filled.
  void BlobInto(int column, void* field, size_t size) {
    const std::string bytes = Blob(column);
    const size_t n = bytes.size() < size ? bytes.size() : size;
    std::memcpy(field, bytes.data(), n);
    std::memset(static_cast<char*>(field) + n, 0, size - n);
  }
  int Changes() { return sqlite3_changes(s_.db()); }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(s_.db(), "bind");
  }
  Statement& s_;
};

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw StorageError(text);
  }
}

int64_t PragmaInt(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  Query q(statement);
  return q.Step() ? q.Int(0) : 0;
}

std::string PragmaText(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  Query q(statement);
  return q.Step() ? q.Blob(0) : std::string();
}

// Makes the database file, if there is none, readable by its owner only;
// SQLite then gives its -wal and -shm files the same mode. An existing file
// keeps its mode (the log warns about it).
void CreatePrivately(const std::string& path) {
  if (path == ":memory:" || path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // open() honours the umask, which may take bits away but adds none:
    // 0600 or less. Said explicitly all the same.
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

// Whether a connection writes, or only reads beside the one that does.
enum class Access { kReadWrite, kReadOnly };

// The connection, configured and migrated (a reader's only checked). Its own
// class so that a failure halfway through the constructor of SqliteStorage
// still closes it.
class Connection {
 public:
  Connection(const std::string& path, Access access) {
    const bool writer = access == Access::kReadWrite;
    if (!writer && (path == ":memory:" || path.empty())) {
      throw StorageError("a private in-memory database has no second connection");
    }
    if (writer) CreatePrivately(path);
    // A reader opens the file read-write all the same: under WAL it must
    // be able to write the -shm index that readers and the writer share.
    const int flags =
        SQLITE_OPEN_READWRITE | (writer ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StorageError("cannot open " + path + ": " + text);
    }
    try {
      sqlite3_extended_result_codes(db_, 1);
      // An administration command may hold the write lock for a moment.
      sqlite3_busy_timeout(db_, 5000);
      if (writer) {
        Exec(db_, "PRAGMA journal_mode=WAL");
        Exec(db_, "PRAGMA synchronous=FULL");
        Exec(db_, "PRAGMA foreign_keys=OFF");
        Migrate();
      } else {
        // Any write through it fails, whatever a caller asks.
        Exec(db_, "PRAGMA query_only=ON");
        if (PragmaText(db_, "PRAGMA journal_mode") != "wal") {
          throw StorageError(path + " is not in WAL mode: a reader would wait for the writer");
        }
        const int64_t version = PragmaInt(db_, "PRAGMA user_version");
        if (version != kSchemaVersion) {
          throw StorageError("database schema version " + std::to_string(version) +
                             " is not this server's " + std::to_string(kSchemaVersion));
        }
      }
    } catch (...) {
      // No destructor runs for an object whose constructor throws.
      sqlite3_close(db_);
      throw;
    }
  }
  ~Connection() { sqlite3_close(db_); }
  sqlite3* get() { return db_; }

 private:
  void Migrate() {
    Exec(db_, "BEGIN IMMEDIATE");
    try {
      const int64_t version = PragmaInt(db_, "PRAGMA user_version");
      if (version > kSchemaVersion) {
        throw StorageError("database schema version " + std::to_string(version) +
                           " is newer than this server's " + std::to_string(kSchemaVersion));
      }
      for (int64_t v = version; v < kSchemaVersion; ++v) Exec(db_, kMigrations[v]);
      if (version != kSchemaVersion) {
        // The one pragma that cannot take a parameter; the value is ours.
        Exec(db_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      }
      Exec(db_, "COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  sqlite3* db_ = nullptr;
};

class SqliteStorage final : public Storage {
 public:
  SqliteStorage(const std::string& path, Access access)
      : connection_(path, access),
        db_(connection_.get()),
        // A writer's batch takes the write lock at once (a write that found
        // it taken halfway could not wait without a deadlock); a reader's is
        // a read transaction, one snapshot that never waits for the writer.
        begin_(db_, access == Access::kReadWrite ? "BEGIN IMMEDIATE" : "BEGIN"),
        commit_(db_, "COMMIT"),
        savepoint_(db_, "SAVEPOINT step"),
        release_(db_, "RELEASE step"),
        add_user_(db_,
                  "INSERT OR IGNORE INTO users(id, profile, pw_iterations, pw_salt, pw_hash, "
                  "broadcasts_taken) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, (SELECT coalesce(max(id), 0) FROM broadcasts))"),
        find_password_(db_, "SELECT pw_iterations, pw_salt, pw_hash FROM users WHERE id = ?1"),
        set_password_(db_,
                      "UPDATE users SET pw_iterations = ?2, pw_salt = ?3, pw_hash = ?4 "
                      "WHERE id = ?1"),
        find_profile_(db_, "SELECT profile FROM users WHERE id = ?1"),
        set_profile_(db_, "UPDATE users SET profile = ?2 WHERE id = ?1"),
        list_users_(db_,
                    "SELECT id, profile, data_version, online, session_value, relay_value, "
                    "last_login, (SELECT count(*) FROM contacts WHERE owner = users.id) "
                    "FROM users ORDER BY id"),
        may_log_in_(db_, "SELECT disabled = 0 FROM users WHERE id = ?1"),
        set_disabled_(db_, "UPDATE users SET disabled = ?2 WHERE id = ?1"),
        // Both sides of each contact by the primary key (every contact is
        // kept on both sides), not a scan of all contacts for the peer.
        remove_user_peers_(db_,
                           "DELETE FROM contacts WHERE peer = ?1 AND owner IN "
                           "(SELECT peer FROM contacts WHERE owner = ?1)"),
        remove_user_(db_, "DELETE FROM contacts WHERE owner = ?1"),
        remove_user_groups_(db_, "DELETE FROM subgroups WHERE owner = ?1"),
        remove_user_requests_(db_, "DELETE FROM requests WHERE target = ?1 OR requester = ?1"),
        remove_user_row_(db_, "DELETE FROM users WHERE id = ?1"),
        data_version_(db_, "SELECT data_version FROM users WHERE id = ?1"),
        set_version_(db_, "UPDATE users SET data_version = ?2 WHERE id = ?1"),
        set_online_(db_,
                    "UPDATE users SET online = 1, online_node = ?3, session_value = 0, "
                    "relay_value = 0, last_login = ?2 WHERE id = ?1"),
        set_offline_(db_, "UPDATE users SET online = 0 WHERE id = ?1 AND online_node = ?2"),
        set_session_value_(db_, "UPDATE users SET session_value = ?2 WHERE id = ?1"),
        set_relay_value_(db_, "UPDATE users SET relay_value = ?2 WHERE id = ?1"),
        clear_online_(db_, "UPDATE users SET online = 0 WHERE online <> 0 AND online_node = ?1"),
        find_contact_(
            db_, "SELECT since, remark, group_id FROM contacts WHERE owner = ?1 AND peer = ?2"),
        list_contacts_(db_,
                       "SELECT c.peer, c.since, c.remark, c.group_id, u.profile "
                       "FROM contacts c JOIN users u ON u.id = c.peer "
                       "WHERE c.owner = ?1 ORDER BY c.peer"),
        list_contact_ids_(db_, "SELECT peer FROM contacts WHERE owner = ?1 ORDER BY peer"),
        count_contacts_(db_, "SELECT count(*) FROM contacts WHERE owner = ?1"),
        add_contact_(db_,
                     "INSERT OR REPLACE INTO contacts(owner, peer, since, remark, group_id) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)"),
        remove_contact_(db_, "DELETE FROM contacts WHERE owner = ?1 AND peer = ?2"),
        set_remark_(db_, "UPDATE contacts SET remark = ?3 WHERE owner = ?1 AND peer = ?2"),
        set_contact_group_(db_, "UPDATE contacts SET group_id = ?3 WHERE owner = ?1 AND peer = ?2"),
        group_has_contacts_(
            db_, "SELECT EXISTS(SELECT 1 FROM contacts WHERE owner = ?1 AND group_id = ?2)"),
        list_groups_(db_, "SELECT id, name FROM subgroups WHERE owner = ?1 ORDER BY id"),
        take_group_id_(db_,
                       "UPDATE users SET next_group = next_group + 1 "
                       "WHERE id = ?1 AND next_group BETWEEN 1 AND ?2 RETURNING next_group - 1"),
        add_group_(db_, "INSERT INTO subgroups(owner, id, name) VALUES(?1, ?2, ?3)"),
        group_exists_(db_, "SELECT EXISTS(SELECT 1 FROM subgroups WHERE owner = ?1 AND id = ?2)"),
        group_name_taken_(db_,
                          "SELECT EXISTS(SELECT 1 FROM subgroups WHERE owner = ?1 AND name = ?2)"),
        rename_group_(db_, "UPDATE subgroups SET name = ?3 WHERE owner = ?1 AND id = ?2"),
        remove_group_(db_, "DELETE FROM subgroups WHERE owner = ?1 AND id = ?2"),
        count_groups_(db_, "SELECT count(*) FROM subgroups WHERE owner = ?1"),
        add_request_(db_,
                     "INSERT OR IGNORE INTO requests(target, requester, created) "
                     "VALUES(?2, ?1, ?3)"),
        has_request_(db_,
                     "SELECT EXISTS(SELECT 1 FROM requests WHERE requester = ?1 AND target = ?2)"),
        remove_request_(db_, "DELETE FROM requests WHERE requester = ?1 AND target = ?2"),
        list_requests_to_(db_, "SELECT requester FROM requests WHERE target = ?1 ORDER BY seq"),
        count_requests_from_(db_, "SELECT count(*) FROM requests WHERE requester = ?1"),
        add_outbox_(db_,
                    "INSERT INTO outbox(owner, kind, peer, code, body) VALUES(?1, ?2, ?3, ?4, ?5)"),
        list_outbox_(db_,
                     "SELECT id, owner, kind, peer, code, body FROM outbox WHERE owner = ?1 "
                     "ORDER BY id"),
        outbox_state_(db_,
                      "SELECT count(*), coalesce(max(id), 0), coalesce(sum(id), 0) FROM outbox "
                      "WHERE owner = ?1"),
        list_outbox_page_(db_,
                          "SELECT id, owner, kind, peer, code, body FROM outbox "
                          "WHERE owner = ?1 AND id > ?2 AND (kind = ?5) = ?3 ORDER BY id LIMIT ?4"),
        remove_outbox_(db_, "DELETE FROM outbox WHERE owner = ?1 AND id = ?2"),
        clear_outbox_(db_, "DELETE FROM outbox WHERE owner = ?1"),
        count_outbox_messages_(db_,
                               "SELECT coalesce(max(messages), 0) FROM outbox_totals "
                               "WHERE owner = ?1"),
        outbox_message_bytes_(db_,
                              "SELECT coalesce(max(bytes), 0) FROM outbox_totals WHERE owner = ?1"),
        total_outbox_messages_(db_,
                               "SELECT coalesce(sum(messages), 0), coalesce(sum(bytes), 0) "
                               "FROM outbox_totals"),
        data_version_pragma_(db_, "PRAGMA data_version"),
        add_throttle_clear_(db_, "INSERT INTO throttle_clears(user, address) VALUES(?1, ?2)"),
        list_throttle_clears_(db_, "SELECT id, user, address FROM throttle_clears ORDER BY id"),
        remove_throttle_clears_(db_, "DELETE FROM throttle_clears WHERE id <= ?1"),
        add_account_change_(db_, "INSERT INTO account_changes(user, kind) VALUES(?1, ?2)"),
        list_account_changes_(db_, "SELECT id, user, kind FROM account_changes ORDER BY id"),
        remove_account_changes_(db_, "DELETE FROM account_changes WHERE id <= ?1"),
        add_broadcast_(db_,
                       "INSERT INTO broadcasts(text, created) VALUES(?1, CAST(strftime('%s', "
                       "'now') AS INTEGER))"),
        last_broadcast_id_(db_, "SELECT coalesce(max(id), 0) FROM broadcasts"),
        list_broadcasts_for_(db_,
                             "SELECT b.id, b.text FROM broadcasts b JOIN users u "
                             "ON u.id = ?1 AND b.id > u.broadcasts_taken ORDER BY b.id"),
        set_broadcasts_taken_(db_, "UPDATE users SET broadcasts_taken = ?2 WHERE id = ?1") {
    // In place of the automatic checkpoint (see CheckpointAfterCommit).
    sqlite3_wal_hook(db_, &CheckpointAfterCommit, nullptr);
  }

  void BeginBatch() override { Query(begin_).Run(); }
  void CommitBatch() override {
    try {
      Query(commit_).Run();
    } catch (...) {
      AbortBatch();
      throw;
    }
  }
  void AbortBatch() noexcept override {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void BeginStep() override { Query(savepoint_).Run(); }
  void EndStep() override { Query(release_).Run(); }
  bool UndoStep() noexcept override {
    // Fixed texts without input, run directly: this path must not throw.
    sqlite3_exec(db_, "ROLLBACK TO step", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "RELEASE step", nullptr, nullptr, nullptr);
    // After SQLITE_FULL, SQLITE_IOERR or SQLITE_NOMEM SQLite may have rolled
    // the whole transaction back itself, and the statements after that
    // would each commit on their own: the batch is lost.
    return sqlite3_get_autocommit(db_) == 0;
  }

  bool AddUser(const ProfileInfo& profile, const PasswordRecord& password) override {
    Query q(add_user_);
    q.Bind(1, profile.userId)
        .Bind(2, profile.body, sizeof(profile.body))
        .Bind(3, password.iterations)
        .Bind(4, password.salt.data(), password.salt.size())
        .Bind(5, password.hash.data(), password.hash.size())
        .Run();
    return q.Changes() == 1;
  }

  std::optional<PasswordRecord> FindPassword(uint32_t user) override {
    Query q(find_password_);
    q.Bind(1, user);
    if (!q.Step()) return std::nullopt;
    PasswordRecord record;
    record.iterations = static_cast<uint32_t>(q.Int(0));
    q.BlobInto(1, record.salt.data(), record.salt.size());
    q.BlobInto(2, record.hash.data(), record.hash.size());
    return record;
  }

  bool SetPassword(uint32_t user, const PasswordRecord& password) override {
    Query q(set_password_);
    q.Bind(1, user)
        .Bind(2, password.iterations)
        .Bind(3, password.salt.data(), password.salt.size())
        .Bind(4, password.hash.data(), password.hash.size())
        .Run();
    return q.Changes() == 1;
  }

  std::optional<ProfileInfo> FindProfile(uint32_t user) override {
    Query q(find_profile_);
    q.Bind(1, user);
    if (!q.Step()) return std::nullopt;
    ProfileInfo profile;
    profile.userId = user;
    q.BlobInto(0, profile.body, sizeof(profile.body));
    return profile;
  }

  bool SetProfile(const ProfileInfo& profile) override {
    Query q(set_profile_);
    q.Bind(1, profile.userId).Bind(2, profile.body, sizeof(profile.body)).Run();
    return q.Changes() == 1;
  }

  std::vector<UserSummary> ListUsers() override {
    std::vector<UserSummary> users;
    Query q(list_users_);
    while (q.Step()) {
      UserSummary user;
      user.profile.userId = static_cast<uint32_t>(q.Int(0));
      q.BlobInto(1, user.profile.body, sizeof(user.profile.body));
      user.data_version = static_cast<uint32_t>(q.Int(2));
      user.online = q.Int(3) != 0;
      user.session_value = static_cast<uint32_t>(q.Int(4));
      user.relay_value = static_cast<uint32_t>(q.Int(5));
      user.last_login = q.Int(6);
      user.contacts = static_cast<uint32_t>(q.Int(7));
      users.push_back(user);
    }
    return users;
  }

  bool MayLogIn(uint32_t user) override {
    Query q(may_log_in_);
    q.Bind(1, user);
    return q.Step() && q.Int(0) != 0;
  }

  bool SetDisabled(uint32_t user, bool disabled) override {
    Query q(set_disabled_);
    q.Bind(1, user).Bind(2, disabled ? 1 : 0).Run();
    return q.Changes() == 1;
  }

  bool RemoveUser(uint32_t user) override {
    Query(remove_user_peers_).Bind(1, user).Run();
    Query(remove_user_).Bind(1, user).Run();
    Query(remove_user_groups_).Bind(1, user).Run();
    Query(remove_user_requests_).Bind(1, user).Run();
    ClearOutbox(user);
    Query q(remove_user_row_);
    q.Bind(1, user).Run();
    return q.Changes() == 1;
  }

  uint32_t DataVersion(uint32_t user) override {
    Query q(data_version_);
    q.Bind(1, user);
    return q.Step() ? static_cast<uint32_t>(q.Int(0)) : 0;
  }
  void SetDataVersion(uint32_t user, uint32_t version) override {
    Query(set_version_).Bind(1, user).Bind(2, version).Run();
  }

  void SetOnline(uint32_t user, bool online, int64_t now, const std::string& node) override {
    if (online) {
      Query(set_online_).Bind(1, user).Bind(2, now).Bind(3, node).Run();
    } else {
      Query(set_offline_).Bind(1, user).Bind(2, node).Run();
    }
  }
  void SetSessionValue(uint32_t user, uint32_t value) override {
    Query(set_session_value_).Bind(1, user).Bind(2, value).Run();
  }
  void SetRelayValue(uint32_t user, uint32_t value) override {
    Query(set_relay_value_).Bind(1, user).Bind(2, value).Run();
  }
  void ClearOnline(const std::string& node) override { Query(clear_online_).Bind(1, node).Run(); }

  std::optional<ContactHead> FindContact(uint32_t owner, uint32_t peer) override {
    Query q(find_contact_);
    q.Bind(1, owner).Bind(2, peer);
    if (!q.Step()) return std::nullopt;
    ContactHead head;
    head.since = static_cast<uint32_t>(q.Int(0));
    head.remark = q.Blob(1);
    head.group = static_cast<int32_t>(q.Int(2));
    return head;
  }

  std::vector<UserRecord> ListContacts(uint32_t owner) override {
    std::vector<UserRecord> records;
    Query q(list_contacts_);
    q.Bind(1, owner);
    while (q.Step()) {
      UserRecord r;
      std::memset(&r, 0, sizeof(r));
      r.serverValue1 = static_cast<uint32_t>(q.Int(1));
      q.BlobInto(2, r.remark, sizeof(r.remark) - 1);
      r.groupId = static_cast<int32_t>(q.Int(3));
      r.profile.userId = static_cast<uint32_t>(q.Int(0));
      q.BlobInto(4, r.profile.body, sizeof(r.profile.body));
      records.push_back(r);
    }
    return records;
  }

  std::vector<uint32_t> ListContactIds(uint32_t owner) override {
    std::vector<uint32_t> ids;
    Query q(list_contact_ids_);
    q.Bind(1, owner);
    while (q.Step()) ids.push_back(static_cast<uint32_t>(q.Int(0)));
    return ids;
  }

  size_t CountContacts(uint32_t owner) override { return Count(count_contacts_, owner); }

  void AddContact(uint32_t owner, uint32_t peer, const ContactHead& head) override {
    Query(add_contact_)
        .Bind(1, owner)
        .Bind(2, peer)
        .Bind(3, head.since)
        .Bind(4, head.remark)
        .Bind(5, head.group)
        .Run();
  }

  bool RemoveContact(uint32_t owner, uint32_t peer) override {
    Query q(remove_contact_);
    q.Bind(1, owner).Bind(2, peer).Run();
    return q.Changes() == 1;
  }

  bool SetRemark(uint32_t owner, uint32_t peer, const std::string& remark) override {
    Query q(set_remark_);
    q.Bind(1, owner).Bind(2, peer).Bind(3, remark).Run();
    return q.Changes() == 1;
  }

  bool SetContactGroup(uint32_t owner, uint32_t peer, int32_t group) override {
    Query q(set_contact_group_);
    q.Bind(1, owner).Bind(2, peer).Bind(3, group).Run();
    return q.Changes() == 1;
  }

  bool GroupHasContacts(uint32_t owner, int32_t group) override {
    Query q(group_has_contacts_);
    q.Bind(1, owner).Bind(2, group);
    return q.Step() && q.Int(0) != 0;
  }

  std::vector<SubGroupInfo> ListGroups(uint32_t owner) override {
    std::vector<SubGroupInfo> groups;
    Query q(list_groups_);
    q.Bind(1, owner);
    while (q.Step()) {
      SubGroupInfo g;
      g.groupId = static_cast<int32_t>(q.Int(0));
      q.BlobInto(1, g.name, sizeof(g.name) - 1);
      g.name[sizeof(g.name) - 1] = '\0';
      groups.push_back(g);
    }
    return groups;
  }

  std::optional<int32_t> AddGroup(uint32_t owner, const std::string& name,
                                  int32_t last_id) override {
    int64_t id = 0;
    {
      Query q(take_group_id_);
      q.Bind(1, owner).Bind(2, last_id);
      if (!q.Step()) return std::nullopt;  // no such owner, or no id left
      id = q.Int(0);
      q.Run();
    }
    Query(add_group_).Bind(1, owner).Bind(2, id).Bind(3, name).Run();
    return static_cast<int32_t>(id);
  }

  bool GroupExists(uint32_t owner, int32_t group) override {
    Query q(group_exists_);
    q.Bind(1, owner).Bind(2, group);
    return q.Step() && q.Int(0) != 0;
  }

  bool GroupNameTaken(uint32_t owner, const std::string& name) override {
    Query q(group_name_taken_);
    q.Bind(1, owner).Bind(2, name);
    return q.Step() && q.Int(0) != 0;
  }

  bool RenameGroup(uint32_t owner, int32_t group, const std::string& name) override {
    Query q(rename_group_);
    q.Bind(1, owner).Bind(2, group).Bind(3, name).Run();
    return q.Changes() == 1;
  }

  bool RemoveGroup(uint32_t owner, int32_t group) override {
    Query q(remove_group_);
    q.Bind(1, owner).Bind(2, group).Run();
    return q.Changes() == 1;
  }

  size_t CountGroups(uint32_t owner) override { return Count(count_groups_, owner); }

  bool AddRequest(uint32_t requester, uint32_t target, int64_t now) override {
    Query q(add_request_);
    q.Bind(1, requester).Bind(2, target).Bind(3, now).Run();
    return q.Changes() == 1;
  }

  bool HasRequest(uint32_t requester, uint32_t target) override {
    Query q(has_request_);
    q.Bind(1, requester).Bind(2, target);
    return q.Step() && q.Int(0) != 0;
  }

  bool RemoveRequest(uint32_t requester, uint32_t target) override {
    Query q(remove_request_);
    q.Bind(1, requester).Bind(2, target).Run();
    return q.Changes() == 1;
  }

  std::vector<uint32_t> ListRequestsTo(uint32_t target) override {
    std::vector<uint32_t> ids;
    Query q(list_requests_to_);
    q.Bind(1, target);
    while (q.Step()) ids.push_back(static_cast<uint32_t>(q.Int(0)));
    return ids;
  }

  size_t CountRequestsFrom(uint32_t requester) override {
    return Count(count_requests_from_, requester);
  }

  uint64_t AddOutbox(OutboxItem& item) override {
    Query(add_outbox_)
        .Bind(1, item.owner)
        .Bind(2, static_cast<int64_t>(item.kind))
        .Bind(3, item.peer)
        .Bind(4, item.code)
        .Bind(5, item.body)
        .Run();
    item.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return item.id;
  }

  std::vector<OutboxItem> ListOutbox(uint32_t owner) override {
    Query q(list_outbox_);
    q.Bind(1, owner);
    return ReadOutbox(q);
  }

  OutboxState ReadOutboxState(uint32_t owner) override {
    Query q(outbox_state_);
    q.Bind(1, owner);
    OutboxState state;
    if (q.Step()) {
      state.items = static_cast<uint64_t>(q.Int(0));
      state.last_id = static_cast<uint64_t>(q.Int(1));
      state.id_sum = static_cast<uint64_t>(q.Int(2));
    }
    return state;
  }

  std::vector<OutboxItem> ListOutboxPage(uint32_t owner, uint64_t after, bool messages,
                                         size_t max_items, size_t max_bytes) override {
    Query q(list_outbox_page_);
    q.Bind(1, owner)
        .Bind(2, static_cast<int64_t>(after))
        .Bind(3, messages ? 1 : 0)
        .Bind(4, static_cast<int64_t>(max_items))
        .Bind(5, static_cast<int64_t>(OutboxKind::kMessage));
    return ReadOutbox(q, max_bytes);
  }

  size_t ClearOutbox(uint32_t owner) override {
    Query q(clear_outbox_);
    q.Bind(1, owner).Run();
    return static_cast<size_t>(q.Changes());
  }

  void RemoveOutbox(uint32_t owner, const std::vector<uint64_t>& ids) override {
    for (const uint64_t id : ids) {
      Query(remove_outbox_).Bind(1, owner).Bind(2, static_cast<int64_t>(id)).Run();
    }
  }

  size_t CountOutboxMessages(uint32_t owner) override {
    return Count(count_outbox_messages_, owner);
  }
  size_t OutboxMessageBytes(uint32_t owner) override { return Count(outbox_message_bytes_, owner); }
  OutboxTotals TotalOutboxMessages() override {
    Query q(total_outbox_messages_);
    OutboxTotals totals;
    if (q.Step()) {
      totals.messages = static_cast<uint64_t>(q.Int(0));
      totals.bytes = static_cast<uint64_t>(q.Int(1));
    }
    return totals;
  }

  // The nudge of this backend: SQLite's data_version, which changes when
  // another connection has committed to the database.
  bool TakeNudge() override {
    Query q(data_version_pragma_);
    const int64_t version = q.Step() ? q.Int(0) : 0;
    const bool changed = seen_data_version_ && version != last_data_version_;
    seen_data_version_ = true;
    last_data_version_ = version;
    return changed;
  }

  uint64_t AddThrottleClear(ThrottleClear& clear) override {
    Query(add_throttle_clear_).Bind(1, clear.user).Bind(2, clear.address).Run();
    clear.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return clear.id;
  }

  std::vector<ThrottleClear> TakeThrottleClears() override {
    std::vector<ThrottleClear> clears;
    {
      Query q(list_throttle_clears_);
      while (q.Step()) {
        ThrottleClear clear;
        clear.id = static_cast<uint64_t>(q.Int(0));
        clear.user = static_cast<uint32_t>(q.Int(1));
        clear.address = q.Blob(2);
        clears.push_back(std::move(clear));
      }
    }
    if (!clears.empty()) {
      Query(remove_throttle_clears_).Bind(1, static_cast<int64_t>(clears.back().id)).Run();
    }
    return clears;
  }

  uint64_t AddAccountChange(AccountChange& change) override {
    Query(add_account_change_)
        .Bind(1, change.user)
        .Bind(2, static_cast<int64_t>(change.kind))
        .Run();
    change.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return change.id;
  }

  std::vector<AccountChange> TakeAccountChanges() override {
    std::vector<AccountChange> changes;
    {
      Query q(list_account_changes_);
      while (q.Step()) {
        AccountChange change;
        change.id = static_cast<uint64_t>(q.Int(0));
        change.user = static_cast<uint32_t>(q.Int(1));
        change.kind = static_cast<AccountChangeKind>(q.Int(2));
        changes.push_back(change);
      }
    }
    if (!changes.empty()) {
      Query(remove_account_changes_).Bind(1, static_cast<int64_t>(changes.back().id)).Run();
    }
    return changes;
  }

  uint64_t AddBroadcast(Broadcast& broadcast) override {
    Query(add_broadcast_).Bind(1, broadcast.text).Run();
    broadcast.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return broadcast.id;
  }

  uint64_t LastBroadcastId() override {
    Query q(last_broadcast_id_);
    return q.Step() ? static_cast<uint64_t>(q.Int(0)) : 0;
  }

  std::vector<Broadcast> TakeBroadcasts(uint32_t user) override {
    std::vector<Broadcast> broadcasts;
    {
      Query q(list_broadcasts_for_);
      q.Bind(1, user);
      while (q.Step()) {
        Broadcast broadcast;
        broadcast.id = static_cast<uint64_t>(q.Int(0));
        broadcast.text = q.Blob(1);
        broadcasts.push_back(std::move(broadcast));
      }
    }
    if (!broadcasts.empty()) {
      Query(set_broadcasts_taken_)
          .Bind(1, user)
          .Bind(2, static_cast<int64_t>(broadcasts.back().id))
          .Run();
    }
    return broadcasts;
  }

 private:
  size_t Count(Statement& statement, uint32_t key) {
    Query q(statement);
    q.Bind(1, key);
    return q.Step() ? static_cast<size_t>(q.Int(0)) : 0;
  }

  // The rows of `q`, stopping after the one that brings the bodies to
  // `max_bytes`.
  static std::vector<OutboxItem> ReadOutbox(Query& q, size_t max_bytes = SIZE_MAX) {
    std::vector<OutboxItem> items;
    size_t bytes = 0;
    while (bytes < max_bytes && q.Step()) {
      OutboxItem item;
      item.id = static_cast<uint64_t>(q.Int(0));
      item.owner = static_cast<uint32_t>(q.Int(1));
      item.kind = static_cast<OutboxKind>(q.Int(2));
      item.peer = static_cast<uint32_t>(q.Int(3));
      item.code = static_cast<uint32_t>(q.Int(4));
      item.body = q.Blob(5);
      bytes += item.body.size();
      items.push_back(std::move(item));
    }
    return items;
  }

  // Declared first: destroyed last, after every statement is finalised.
  Connection connection_;
  sqlite3* db_;
  Statement begin_, commit_, savepoint_, release_;
  Statement add_user_, find_password_, set_password_, find_profile_, set_profile_, list_users_;
  Statement may_log_in_, set_disabled_, remove_user_peers_, remove_user_, remove_user_groups_,
      remove_user_requests_, remove_user_row_;
  Statement data_version_, set_version_;
  Statement set_online_, set_offline_, set_session_value_, set_relay_value_, clear_online_;
  Statement find_contact_, list_contacts_, list_contact_ids_, count_contacts_, add_contact_,
      remove_contact_, set_remark_, set_contact_group_, group_has_contacts_;
  Statement list_groups_, take_group_id_, add_group_, group_exists_, group_name_taken_,
      rename_group_, remove_group_, count_groups_;
  Statement add_request_, has_request_, remove_request_, list_requests_to_, count_requests_from_;
  Statement add_outbox_, list_outbox_, outbox_state_, list_outbox_page_, remove_outbox_,
      clear_outbox_, count_outbox_messages_, outbox_message_bytes_, total_outbox_messages_;
  Statement data_version_pragma_;
  Statement add_throttle_clear_, list_throttle_clears_, remove_throttle_clears_;
  Statement add_account_change_, list_account_changes_, remove_account_changes_;
  Statement add_broadcast_, last_broadcast_id_, list_broadcasts_for_, set_broadcasts_taken_;
  bool seen_data_version_ = false;
  int64_t last_data_version_ = 0;
};

}  // namespace

std::unique_ptr<Storage> OpenSqliteStorage(const std::string& path) {
  return std::make_unique<SqliteStorage>(path, Access::kReadWrite);
}

std::unique_ptr<Storage> OpenSqliteReader(const std::string& path) {
  return std::make_unique<SqliteStorage>(path, Access::kReadOnly);
}

std::vector<std::string> DatabaseModeWarnings(const std::string& path) {
  std::vector<std::string> warnings;
  if (path == ":memory:") return warnings;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    warnings.push_back(file + " is open to other users (mode " + mode +
                       "): it holds password hashes and messages; chmod 600 it");
  }
  return warnings;
}

std::unique_ptr<ServerLock> ServerLock::Take(const std::string& database, std::string* error) {
  if (database == ":memory:") return std::unique_ptr<ServerLock>(new ServerLock(-1));
  const std::string file = database + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot make " + file + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    *error = why == EWOULDBLOCK ? "another vexa-server serve runs on " + database + " (it holds " +
                                      file + "); stop it first"
                                : "cannot lock " + file + ": " + std::strerror(why);
    return nullptr;
  }
  return std::unique_ptr<ServerLock>(new ServerLock(fd));
}

bool ServerLock::Held(const std::string& database) {
  const int fd = ::open((database + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // no server has run here
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // a shared lock taken here goes with it
  return held;
}

ServerLock::~ServerLock() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

}  // namespace vexa::server
