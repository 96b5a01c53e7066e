// Storage on PostgreSQL: the statements, the queue of answerless writes sent
// with the next answer awaited, batches as transactions and steps as
// savepoints, reconnection with backoff, and the change nudges.
#include "server/storage/postgres/postgres_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "server/storage/postgres/migrations.h"
#include "server/storage/postgres/pg_connection.h"

namespace vexa::server {
namespace {

using pg::PgConnection;
using pg::PgError;
using pg::PgParams;
using pg::PgResult;
using pg::PgType;
using Clock = std::chrono::steady_clock;

struct StatementText {
  const char* name;
  const char* sql;
  std::vector<PgType> types;
};

constexpr PgType I8 = pg::kInt8;
constexpr PgType BY = pg::kBytea;
constexpr PgType BO = pg::kBool;
constexpr PgType I8A = pg::kInt8Array;

// Every statement the backend runs, prepared on each connection. Unsigned
// 32-bit columns are the u32 domain over bigint: read and written as int8.
const std::vector<StatementText>& Statements() {
  static const std::vector<StatementText> all = {
      {"begin", "BEGIN", {}},
      {"commit", "COMMIT", {}},
      {"savepoint", "SAVEPOINT step", {}},
      {"release", "RELEASE step", {}},
      {"notify", "SELECT pg_notify('vexa_changes', '')", {}},
      // Locked in the order returned, which is by id.
      {"lock_users", "SELECT id FROM users WHERE id = ANY ($1) ORDER BY id FOR UPDATE", {I8A}},
      {"mark", "INSERT INTO batch_markers (node, seq) VALUES ($1, $2)", {pg::kText, I8}},
      {"unmark", "DELETE FROM batch_markers WHERE node = $1 AND seq < $2", {pg::kText, I8}},
      {"find_mark",
       "SELECT EXISTS (SELECT 1 FROM batch_markers WHERE node = $1 AND seq = $2)",
       {pg::kText, I8}},
      // Waits up to 5 s for the process to end.
      {"forget_marks", "DELETE FROM batch_markers WHERE node = $1", {pg::kText}},
      {"end_backend", "SELECT pg_terminate_backend($1, 5000)", {pg::kInt4}},
      {"backend_gone",
       "SELECT NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = $1)",
       {pg::kInt4}},
      {"add_user",
       "INSERT INTO users (id, profile, pw_iterations, pw_salt, pw_hash, broadcasts_taken)"
       " VALUES ($1, $2, $3, $4, $5, (SELECT coalesce(max(id), 0) FROM broadcasts))"
       " ON CONFLICT (id) DO NOTHING",
       {I8, BY, I8, BY, BY}},
      {"find_password", "SELECT pw_iterations, pw_salt, pw_hash FROM users WHERE id = $1", {I8}},
      {"set_password",
       "UPDATE users SET pw_iterations = $2, pw_salt = $3, pw_hash = $4 WHERE id = $1",
       {I8, I8, BY, BY}},
      {"find_profile", "SELECT profile FROM users WHERE id = $1", {I8}},
      {"set_profile", "UPDATE users SET profile = $2 WHERE id = $1", {I8, BY}},
      {"list_users",
       "SELECT id::bigint, profile, data_version, online, session_value::bigint,"
       " relay_value::bigint, last_login,"
       " (SELECT count(*) FROM contacts c WHERE c.owner = users.id)"
       " FROM users ORDER BY id",
       {}},
      {"may_log_in", "SELECT EXISTS (SELECT 1 FROM users WHERE id = $1 AND NOT disabled)", {I8}},
      {"set_disabled", "UPDATE users SET disabled = $2 WHERE id = $1", {I8, BO}},
      // Everything of the user in one statement: the CTEs' deletes and the
      // user's own row commit or fail together.
      {"remove_user",
       "WITH c AS (DELETE FROM contacts WHERE owner = $1 OR peer = $1),"
       " g AS (DELETE FROM subgroups WHERE owner = $1),"
       " r AS (DELETE FROM requests WHERE target = $1 OR requester = $1),"
       " o AS (DELETE FROM outbox WHERE owner = $1)"
       " DELETE FROM users WHERE id = $1",
       {I8}},
      {"data_version", "SELECT data_version FROM users WHERE id = $1", {I8}},
      {"set_version", "UPDATE users SET data_version = $2 WHERE id = $1", {I8, I8}},
      {"raise_version",
       "UPDATE users SET data_version = (data_version + 1) & 4294967295 WHERE id = $1",
       {I8}},
      {"set_online",
       "UPDATE users SET online = true, online_node = $3, session_value = 0, relay_value = 0,"
       " last_login = $2 WHERE id = $1",
       {I8, I8, pg::kText}},
      {"set_offline",
       "UPDATE users SET online = false WHERE id = $1 AND online_node = $2",
       {I8, pg::kText}},
      {"set_session_value", "UPDATE users SET session_value = $2 WHERE id = $1", {I8, I8}},
      {"set_relay_value", "UPDATE users SET relay_value = $2 WHERE id = $1", {I8, I8}},
      {"clear_online",
       "UPDATE users SET online = false WHERE online AND online_node = $1",
       {pg::kText}},
      {"find_contact",
       "SELECT since, remark, group_id FROM contacts WHERE owner = $1 AND peer = $2",
       {I8, I8}},
      {"list_contacts",
       "SELECT c.peer::bigint, c.since, c.remark, c.group_id, u.profile"
       " FROM contacts c JOIN users u ON u.id = c.peer WHERE c.owner = $1 ORDER BY c.peer",
       {I8}},
      {"list_contact_ids",
       "SELECT peer::bigint FROM contacts WHERE owner = $1 ORDER BY peer",
       {I8}},
      {"count_contacts", "SELECT count(*) FROM contacts WHERE owner = $1", {I8}},
      {"add_contact",
       "INSERT INTO contacts (owner, peer, since, remark, group_id) VALUES ($1, $2, $3, $4, $5)"
       " ON CONFLICT (owner, peer) DO UPDATE SET since = excluded.since,"
       " remark = excluded.remark, group_id = excluded.group_id",
       {I8, I8, I8, BY, I8}},
      {"remove_contact", "DELETE FROM contacts WHERE owner = $1 AND peer = $2", {I8, I8}},
      {"set_remark",
       "UPDATE contacts SET remark = $3 WHERE owner = $1 AND peer = $2",
       {I8, I8, BY}},
      {"set_contact_group",
       "UPDATE contacts SET group_id = $3 WHERE owner = $1 AND peer = $2",
       {I8, I8, I8}},
      {"group_has_contacts",
       "SELECT EXISTS (SELECT 1 FROM contacts WHERE owner = $1 AND group_id = $2)",
       {I8, I8}},
      {"list_groups", "SELECT id, name FROM subgroups WHERE owner = $1 ORDER BY id", {I8}},
      // The owner's row is the counter: taking the id and storing the group
      // is one statement, and a second writer waits for the first's row lock.
      {"add_group",
       "WITH taken AS (UPDATE users SET next_group = next_group + 1"
       " WHERE id = $1 AND next_group BETWEEN 1 AND $3 RETURNING next_group - 1 AS id)"
       " INSERT INTO subgroups (owner, id, name) SELECT $1, id, $2 FROM taken RETURNING id",
       {I8, BY, I8}},
      {"group_exists",
       "SELECT EXISTS (SELECT 1 FROM subgroups WHERE owner = $1 AND id = $2)",
       {I8, I8}},
      {"group_name_taken",
       "SELECT EXISTS (SELECT 1 FROM subgroups WHERE owner = $1 AND name = $2)",
       {I8, BY}},
      {"rename_group", "UPDATE subgroups SET name = $3 WHERE owner = $1 AND id = $2", {I8, I8, BY}},
      {"remove_group", "DELETE FROM subgroups WHERE owner = $1 AND id = $2", {I8, I8}},
      {"count_groups", "SELECT count(*) FROM subgroups WHERE owner = $1", {I8}},
      {"add_request",
       "INSERT INTO requests (target, requester, created) VALUES ($2, $1, $3)"
       " ON CONFLICT (target, requester) DO NOTHING",
       {I8, I8, I8}},
      {"has_request",
       "SELECT EXISTS (SELECT 1 FROM requests WHERE requester = $1 AND target = $2)",
       {I8, I8}},
      {"remove_request", "DELETE FROM requests WHERE requester = $1 AND target = $2", {I8, I8}},
      {"list_requests_to",
       "SELECT requester::bigint FROM requests WHERE target = $1 ORDER BY seq",
       {I8}},
      {"count_requests_from", "SELECT count(*) FROM requests WHERE requester = $1", {I8}},
      {"add_outbox",
       "INSERT INTO outbox (owner, kind, peer, code, body) VALUES ($1, $2, $3, $4, $5)"
       " RETURNING id",
       {I8, pg::kInt4, I8, I8, BY}},
      {"list_outbox",
       "SELECT id, owner::bigint, kind, peer::bigint, code, body FROM outbox"
       " WHERE owner = $1 ORDER BY id",
       {I8}},
      {"outbox_state",
       "SELECT count(*), coalesce(max(id), 0)::bigint, coalesce(sum(id), 0)::bigint"
       " FROM outbox WHERE owner = $1",
       {I8}},
      {"list_outbox_page",
       "SELECT id, owner::bigint, kind, peer::bigint, code, body FROM outbox"
       " WHERE owner = $1 AND id > $2 AND (kind = 1) = $3 ORDER BY id LIMIT $4",
       {I8, I8, BO, I8}},
      // One statement for all of a batch's delivered items.
      {"remove_outbox", "DELETE FROM outbox WHERE owner = $1 AND id = ANY ($2)", {I8, I8A}},
      {"clear_outbox", "DELETE FROM outbox WHERE owner = $1", {I8}},
      {"count_outbox_messages",
       "SELECT coalesce(max(messages), 0)::bigint FROM outbox_totals WHERE owner = $1",
       {I8}},
      {"outbox_message_bytes",
       "SELECT coalesce(max(bytes), 0)::bigint FROM outbox_totals WHERE owner = $1",
       {I8}},
      {"add_throttle_clear",
       "INSERT INTO throttle_clears (user_id, address) VALUES ($1, $2) RETURNING id",
       {I8, BY}},
      {"add_account_change",
       "INSERT INTO account_changes (user_id, kind) VALUES ($1, $2) RETURNING id",
       {I8, pg::kInt4}},
      {"take_account_changes",
       "WITH taken AS (DELETE FROM account_changes RETURNING id, user_id, kind)"
       " SELECT id, user_id::bigint, kind FROM taken ORDER BY id",
       {}},
      {"add_broadcast",
       "INSERT INTO broadcasts (text, created) VALUES ($1, extract(epoch FROM now())::bigint)"
       " RETURNING id",
       {BY}},
      {"last_broadcast_id", "SELECT coalesce(max(id), 0)::bigint FROM broadcasts", {}},
      // The user's row locked while its place moves, so two takers never
      // both hand out one broadcast.
      {"take_broadcasts",
       "WITH mine AS (SELECT b.id, b.text FROM broadcasts b"
       " JOIN (SELECT broadcasts_taken FROM users WHERE id = $1 FOR UPDATE) u"
       " ON b.id > u.broadcasts_taken),"
       " moved AS (UPDATE users SET broadcasts_taken = (SELECT max(id) FROM mine)"
       " WHERE id = $1 AND EXISTS (SELECT 1 FROM mine))"
       " SELECT id, text FROM mine ORDER BY id",
       {I8}},
      // Taken and removed in one statement, so two takers never both get one.
      {"take_throttle_clears",
       "WITH taken AS (DELETE FROM throttle_clears RETURNING id, user_id, address)"
       " SELECT id, user_id::bigint, address FROM taken ORDER BY id",
       {}},
  };
  return all;
}

[[noreturn]] void Fail(const char* what, const PgError& e) {
  std::string text = std::string("PostgreSQL: ") + what + ": " + e.message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  throw StorageError(text);
}

// A value the result must hold: a NULL or a value of another type where the
// statement gives one is the server not being what we prepared against.
template <typename T>
T Need(std::optional<T> v) {
  if (!v) throw StorageError("PostgreSQL: a result of an unexpected shape");
  return std::move(*v);
}

void CopyInto(const std::string& bytes, void* field, size_t size) {
  const size_t n = std::min(bytes.size(), size);
  std::memcpy(field, bytes.data(), n);
  std::memset(static_cast<char*>(field) + n, 0, size - n);
}

class PostgresStorage final : public Storage {
 public:
  PostgresStorage(std::string conninfo, PostgresOptions options)
      : conninfo_(std::move(conninfo)),
        options_(std::move(options)),
        node_(options_.node.empty() ? RandomNode() : options_.node) {
    std::string why;
    if (!Connect(&why)) throw StorageError(why);
  }

  ~PostgresStorage() override {
    // This connection's marker is of no use once it is closed.
    try {
      if (conn_ && conn_->alive() && seq_ > 0 && !in_batch_) {
        PgParams p;
        p.Text(node_);
        conn_->Exec("forget_marks", p, nullptr);
      }
    } catch (...) {
      // Out of memory building the parameters: the row stays, harmlessly.
    }
  }

  void BeginBatch() override {
    EnsureConnected();
    Queue("begin", {});
    in_batch_ = true;
    batch_wrote_ = false;
  }

  void CommitBatch() override {
    if (options_.announce_changes && batch_wrote_) Queue("notify", {});
    ++seq_;
    Queue("unmark", Mark());
    Queue("mark", Mark());
    Queue("commit", {});
    in_batch_ = false;
    in_step_ = false;
    if (options_.before_commit_answer && conn_) {
      pg_conn* raw = conn_->raw();
      conn_->BeforeReadingNextPipeline(
          [this, raw] { options_.before_commit_answer(PQsocket(raw)); });
    }
    const int backend = conn_ ? PQbackendPID(conn_->raw()) : 0;
    const PgError e = Flush();
    if (e.ok()) return;
    if (e.kind == pg::PgErrorKind::kConnectionLost) {
      std::string why;
      if (LookUpLostCommit(backend, &why)) return;
      pending_.clear();
      Fail("commit (its answer was lost)", PgError{e.kind, "", why});
    }
    AbortBatch();
    Fail("commit", e);
  }

  void AbortBatch() noexcept override {
    pending_.clear();
    in_batch_ = false;
    in_step_ = false;
    if (conn_ && conn_->alive() && PQtransactionStatus(conn_->raw()) != PQTRANS_IDLE) {
      conn_->ExecScript("ROLLBACK");
    }
  }

  void BeginStep() override {
    savepoint_at_ = pending_.size();
    Queue("savepoint", {});
    step_start_ = pending_.size();
    savepoint_pending_ = true;
    in_step_ = true;
  }

  void EndStep() override {
    // The step's own writes go now, so that a failure among them is this
    // step's; a step that only read has nothing left but its RELEASE.
    const bool wrote = pending_.size() > step_start_;
    Queue("release", {});
    in_step_ = false;
    if (wrote) Check("step", Flush());
  }

  bool UndoStep() noexcept override {
    in_step_ = false;
    if (savepoint_pending_) {
      // Nothing of the step has reached the server: dropping it from the
      // queue undoes it.
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(savepoint_at_), pending_.end());
      savepoint_pending_ = false;
      return true;
    }
    pending_.clear();
    if (!conn_ || !conn_->alive() || step_lost_) {
      step_lost_ = false;
      return false;
    }
    const PgError e = conn_->ExecScript("ROLLBACK TO SAVEPOINT step; RELEASE step");
    return e.ok();
  }

  bool AddUser(const ProfileInfo& profile, const PasswordRecord& password) override {
    PgParams p;
    p.Int8(profile.userId)
        .Bytea(Bytes(profile.body, sizeof(profile.body)))
        .Int8(password.iterations)
        .Bytea(Bytes(password.salt.data(), password.salt.size()))
        .Bytea(Bytes(password.hash.data(), password.hash.size()));
    return Run("add_user", std::move(p)).affected() == 1;
  }

  std::optional<PasswordRecord> FindPassword(uint32_t user) override {
    PgResult r = Run("find_password", Key(user));
    if (r.rows() == 0) return std::nullopt;
    PasswordRecord record;
    record.iterations = static_cast<uint32_t>(Need(r.Int8(0, 0)));
    CopyInto(Need(r.Bytea(0, 1)), record.salt.data(), record.salt.size());
    CopyInto(Need(r.Bytea(0, 2)), record.hash.data(), record.hash.size());
    return record;
  }

  bool SetPassword(uint32_t user, const PasswordRecord& password) override {
    PgParams p;
    p.Int8(user)
        .Int8(password.iterations)
        .Bytea(Bytes(password.salt.data(), password.salt.size()))
        .Bytea(Bytes(password.hash.data(), password.hash.size()));
    return Run("set_password", std::move(p)).affected() == 1;
  }

  std::optional<ProfileInfo> FindProfile(uint32_t user) override {
    PgResult r = Run("find_profile", Key(user));
    if (r.rows() == 0) return std::nullopt;
    ProfileInfo profile;
    profile.userId = user;
    CopyInto(Need(r.Bytea(0, 0)), profile.body, sizeof(profile.body));
    return profile;
  }

  bool SetProfile(const ProfileInfo& profile) override {
    PgParams p;
    p.Int8(profile.userId).Bytea(Bytes(profile.body, sizeof(profile.body)));
    return Run("set_profile", std::move(p)).affected() == 1;
  }

  std::vector<UserSummary> ListUsers() override {
    PgResult r = Run("list_users", {});
    std::vector<UserSummary> users;
    for (int i = 0; i < r.rows(); ++i) {
      UserSummary user;
      user.profile.userId = static_cast<uint32_t>(Need(r.Int8(i, 0)));
      CopyInto(Need(r.Bytea(i, 1)), user.profile.body, sizeof(user.profile.body));
      user.data_version = static_cast<uint32_t>(Need(r.Int8(i, 2)));
      user.online = Need(r.Bool(i, 3));
      user.session_value = static_cast<uint32_t>(Need(r.Int8(i, 4)));
      user.relay_value = static_cast<uint32_t>(Need(r.Int8(i, 5)));
      user.last_login = Need(r.Int8(i, 6));
      user.contacts = static_cast<uint32_t>(Need(r.Int8(i, 7)));
      users.push_back(user);
    }
    return users;
  }

  bool MayLogIn(uint32_t user) override { return Flag("may_log_in", Key(user)); }

  bool SetDisabled(uint32_t user, bool disabled) override {
    PgParams p;
    p.Int8(user).Bool(disabled);
    return Run("set_disabled", std::move(p)).affected() == 1;
  }

  bool RemoveUser(uint32_t user) override { return Run("remove_user", Key(user)).affected() == 1; }

  uint32_t DataVersion(uint32_t user) override {
    PgResult r = Run("data_version", Key(user));
    return r.rows() == 0 ? 0 : static_cast<uint32_t>(Need(r.Int8(0, 0)));
  }
  void SetDataVersion(uint32_t user, uint32_t version) override {
    Write("set_version", Key(user, version));
  }
  // One statement rather than the default's read and write.
  void RaiseDataVersion(uint32_t user) override { Write("raise_version", Key(user)); }

  void SetOnline(uint32_t user, bool online, int64_t now, const std::string& node) override {
    PgParams p;
    if (online) {
      p.Int8(user).Int8(now).Text(node);
      Write("set_online", std::move(p));
    } else {
      p.Int8(user).Text(node);
      Write("set_offline", std::move(p));
    }
  }
  void SetSessionValue(uint32_t user, uint32_t value) override {
    Write("set_session_value", Key(user, value));
  }
  void SetRelayValue(uint32_t user, uint32_t value) override {
    Write("set_relay_value", Key(user, value));
  }
  void ClearOnline(const std::string& node) override {
    PgParams p;
    p.Text(node);
    Write("clear_online", std::move(p));
  }

  std::optional<ContactHead> FindContact(uint32_t owner, uint32_t peer) override {
    PgResult r = Run("find_contact", Key(owner, peer));
    if (r.rows() == 0) return std::nullopt;
    ContactHead head;
    head.since = static_cast<uint32_t>(Need(r.Int8(0, 0)));
    head.remark = Need(r.Bytea(0, 1));
    head.group = static_cast<int32_t>(Need(r.Int8(0, 2)));
    return head;
  }

  std::vector<UserRecord> ListContacts(uint32_t owner) override {
    PgResult r = Run("list_contacts", Key(owner));
    std::vector<UserRecord> records;
    records.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
      UserRecord record;
      std::memset(&record, 0, sizeof(record));
      record.serverValue1 = static_cast<uint32_t>(Need(r.Int8(i, 1)));
      CopyInto(Need(r.Bytea(i, 2)), record.remark, sizeof(record.remark) - 1);
      record.groupId = static_cast<int32_t>(Need(r.Int8(i, 3)));
      record.profile.userId = static_cast<uint32_t>(Need(r.Int8(i, 0)));
      CopyInto(Need(r.Bytea(i, 4)), record.profile.body, sizeof(record.profile.body));
      records.push_back(record);
    }
    return records;
  }

  std::vector<uint32_t> ListContactIds(uint32_t owner) override {
    return Ids(Run("list_contact_ids", Key(owner)));
  }

  size_t CountContacts(uint32_t owner) override { return Count("count_contacts", Key(owner)); }

  void AddContact(uint32_t owner, uint32_t peer, const ContactHead& head) override {
    PgParams p;
    p.Int8(owner).Int8(peer).Int8(head.since).Bytea(head.remark).Int8(head.group);
    Write("add_contact", std::move(p));
  }

  bool RemoveContact(uint32_t owner, uint32_t peer) override {
    return Run("remove_contact", Key(owner, peer)).affected() == 1;
  }

  bool SetRemark(uint32_t owner, uint32_t peer, const std::string& remark) override {
    PgParams p = Key(owner, peer);
    p.Bytea(remark);
    return Run("set_remark", std::move(p)).affected() == 1;
  }

  bool SetContactGroup(uint32_t owner, uint32_t peer, int32_t group) override {
    PgParams p = Key(owner, peer);
    p.Int8(group);
    return Run("set_contact_group", std::move(p)).affected() == 1;
  }

  bool GroupHasContacts(uint32_t owner, int32_t group) override {
    PgParams p;
    p.Int8(owner).Int8(group);
    return Flag("group_has_contacts", std::move(p));
  }

  std::vector<SubGroupInfo> ListGroups(uint32_t owner) override {
    PgResult r = Run("list_groups", Key(owner));
    std::vector<SubGroupInfo> groups;
    for (int i = 0; i < r.rows(); ++i) {
      SubGroupInfo g;
      g.groupId = static_cast<int32_t>(Need(r.Int8(i, 0)));
      CopyInto(Need(r.Bytea(i, 1)), g.name, sizeof(g.name) - 1);
      g.name[sizeof(g.name) - 1] = '\0';
      groups.push_back(g);
    }
    return groups;
  }

  std::optional<int32_t> AddGroup(uint32_t owner, const std::string& name,
                                  int32_t last_id) override {
    PgParams p;
    p.Int8(owner).Bytea(name).Int8(last_id);
    PgResult r = Run("add_group", std::move(p));
    if (r.rows() == 0) return std::nullopt;
    return static_cast<int32_t>(Need(r.Int8(0, 0)));
  }

  bool GroupExists(uint32_t owner, int32_t group) override {
    PgParams p;
    p.Int8(owner).Int8(group);
    return Flag("group_exists", std::move(p));
  }

  bool GroupNameTaken(uint32_t owner, const std::string& name) override {
    PgParams p;
    p.Int8(owner).Bytea(name);
    return Flag("group_name_taken", std::move(p));
  }

  bool RenameGroup(uint32_t owner, int32_t group, const std::string& name) override {
    PgParams p;
    p.Int8(owner).Int8(group).Bytea(name);
    return Run("rename_group", std::move(p)).affected() == 1;
  }

  bool RemoveGroup(uint32_t owner, int32_t group) override {
    PgParams p;
    p.Int8(owner).Int8(group);
    return Run("remove_group", std::move(p)).affected() == 1;
  }

  size_t CountGroups(uint32_t owner) override { return Count("count_groups", Key(owner)); }

  bool AddRequest(uint32_t requester, uint32_t target, int64_t now) override {
    PgParams p = Key(requester, target);
    p.Int8(now);
    return Run("add_request", std::move(p)).affected() == 1;
  }

  bool HasRequest(uint32_t requester, uint32_t target) override {
    return Flag("has_request", Key(requester, target));
  }

  bool RemoveRequest(uint32_t requester, uint32_t target) override {
    return Run("remove_request", Key(requester, target)).affected() == 1;
  }

  std::vector<uint32_t> ListRequestsTo(uint32_t target) override {
    return Ids(Run("list_requests_to", Key(target)));
  }

  size_t CountRequestsFrom(uint32_t requester) override {
    return Count("count_requests_from", Key(requester));
  }

  uint64_t AddOutbox(OutboxItem& item) override {
    PgParams p;
    p.Int8(item.owner)
        .Int4(static_cast<int32_t>(item.kind))
        .Int8(item.peer)
        .Int8(item.code)
        .Bytea(item.body);
    PgResult r = Run("add_outbox", std::move(p));
    item.id = static_cast<uint64_t>(Need(r.Int8(0, 0)));
    return item.id;
  }

  std::vector<OutboxItem> ListOutbox(uint32_t owner) override {
    return ReadOutbox(Run("list_outbox", Key(owner)), SIZE_MAX);
  }

  OutboxState ReadOutboxState(uint32_t owner) override {
    PgResult r = Run("outbox_state", Key(owner));
    OutboxState state;
    state.items = static_cast<uint64_t>(Need(r.Int8(0, 0)));
    state.last_id = static_cast<uint64_t>(Need(r.Int8(0, 1)));
    state.id_sum = static_cast<uint64_t>(Need(r.Int8(0, 2)));
    return state;
  }

  std::vector<OutboxItem> ListOutboxPage(uint32_t owner, uint64_t after, bool messages,
                                         size_t max_items, size_t max_bytes) override {
    PgParams p;
    p.Int8(owner).Int8(static_cast<int64_t>(after)).Bool(messages).Int8(Limit(max_items));
    return ReadOutbox(Run("list_outbox_page", std::move(p)), max_bytes);
  }

  void RemoveOutbox(uint32_t owner, const std::vector<uint64_t>& ids) override {
    if (ids.empty()) return;
    std::vector<int64_t> values(ids.begin(), ids.end());
    PgParams p;
    p.Int8(owner).Int8Array(values);
    Write("remove_outbox", std::move(p));
  }

  size_t ClearOutbox(uint32_t owner) override {
    return static_cast<size_t>(Run("clear_outbox", Key(owner)).affected());
  }

  size_t CountOutboxMessages(uint32_t owner) override {
    return Count("count_outbox_messages", Key(owner));
  }
  size_t OutboxMessageBytes(uint32_t owner) override {
    return Count("outbox_message_bytes", Key(owner));
  }

  // A NOTIFY from an administration command, or a reconnect (nudges sent
  // while the connection was down are lost). The server's own sweep covers
  // a nudge lost otherwise.
  bool TakeNudge() override {
    if (!conn_ || !conn_->alive()) return false;
    bool nudged = false;
    PQconsumeInput(conn_->raw());
    while (PGnotify* n = PQnotifies(conn_->raw())) {
      if (n->be_pid != PQbackendPID(conn_->raw())) nudged = true;
      PQfreemem(n);
    }
    if (!seen_changes_) {
      // The first call takes the reference.
      seen_changes_ = true;
      reconnected_ = false;
      return false;
    }
    if (reconnected_) nudged = true;
    reconnected_ = false;
    return nudged;
  }

  // FOR UPDATE on both rows, in id order, until the batch ends (storage.h).
  // No answer is needed: the lock goes with the operation's first read.
  void LockUsers(uint32_t first, uint32_t second) override { LockRows({first, second}); }

  // The coarse operations that check before they write: the defaults, in a
  // batch (their own when the caller has none) so that their locks last.
  // AnswerRequest and RemoveContactPair lock both users through LockUsers;
  // StoreMessage and AskContact check the counts of users they lock here.
  bool StoreMessage(OutboxItem& item, const QueueBounds& bounds) override {
    return InBatch([&] {
      LockRows({item.owner});
      return Storage::StoreMessage(item, bounds);
    });
  }
  AskResult AskContact(uint32_t requester, uint32_t target, size_t max_pending,
                       int64_t now) override {
    return InBatch([&] {
      LockRows({std::min(requester, target), std::max(requester, target)});
      return Storage::AskContact(requester, target, max_pending, now);
    });
  }
  AnswerResult AnswerRequest(ContactAnswer& answer) override {
    return InBatch([&] { return Storage::AnswerRequest(answer); });
  }
  bool RemoveContactPair(uint32_t owner, uint32_t peer, OutboxItem& notice) override {
    return InBatch([&] { return Storage::RemoveContactPair(owner, peer, notice); });
  }

  uint64_t AddThrottleClear(ThrottleClear& clear) override {
    PgParams p;
    p.Int8(clear.user).Bytea(clear.address);
    clear.id = static_cast<uint64_t>(Need(Run("add_throttle_clear", std::move(p)).Int8(0, 0)));
    return clear.id;
  }

  uint64_t AddAccountChange(AccountChange& change) override {
    PgParams p;
    p.Int8(change.user).Int4(static_cast<int32_t>(change.kind));
    change.id = static_cast<uint64_t>(Need(Run("add_account_change", std::move(p)).Int8(0, 0)));
    return change.id;
  }

  std::vector<AccountChange> TakeAccountChanges() override {
    PgResult r = Run("take_account_changes", {});
    std::vector<AccountChange> changes;
    for (int i = 0; i < r.rows(); ++i) {
      AccountChange change;
      change.id = static_cast<uint64_t>(Need(r.Int8(i, 0)));
      change.user = static_cast<uint32_t>(Need(r.Int8(i, 1)));
      change.kind = static_cast<AccountChangeKind>(Need(r.Int4(i, 2)));
      changes.push_back(change);
    }
    return changes;
  }

  uint64_t AddBroadcast(Broadcast& broadcast) override {
    PgParams p;
    p.Bytea(broadcast.text);
    broadcast.id = static_cast<uint64_t>(Need(Run("add_broadcast", std::move(p)).Int8(0, 0)));
    return broadcast.id;
  }

  uint64_t LastBroadcastId() override { return Count("last_broadcast_id", {}); }

  std::vector<Broadcast> TakeBroadcasts(uint32_t user) override {
    PgResult r = Run("take_broadcasts", Key(user));
    std::vector<Broadcast> broadcasts;
    for (int i = 0; i < r.rows(); ++i) {
      Broadcast broadcast;
      broadcast.id = static_cast<uint64_t>(Need(r.Int8(i, 0)));
      broadcast.text = Need(r.Bytea(i, 1));
      broadcasts.push_back(std::move(broadcast));
    }
    return broadcasts;
  }

  std::vector<ThrottleClear> TakeThrottleClears() override {
    PgResult r = Run("take_throttle_clears", {});
    std::vector<ThrottleClear> clears;
    for (int i = 0; i < r.rows(); ++i) {
      ThrottleClear clear;
      clear.id = static_cast<uint64_t>(Need(r.Int8(i, 0)));
      clear.user = static_cast<uint32_t>(Need(r.Int8(i, 1)));
      clear.address = Need(r.Bytea(i, 2));
      clears.push_back(std::move(clear));
    }
    return clears;
  }

 private:
  static std::string_view Bytes(const void* data, size_t size) {
    return std::string_view(static_cast<const char*>(data), size);
  }
  static PgParams Key(int64_t a) {
    PgParams p;
    p.Int8(a);
    return p;
  }
  static PgParams Key(int64_t a, int64_t b) {
    PgParams p;
    p.Int8(a).Int8(b);
    return p;
  }
  // Queues the lock of the users' rows (given in id order), held until the
  // batch ends; only meaningful in a batch.
  void LockRows(std::initializer_list<uint32_t> users) {
    if (!in_batch_) return;  // a lock of one statement's length guards nothing
    PgParams p;
    p.Int8Array(std::vector<int64_t>(users.begin(), users.end()));
    Queue("lock_users", std::move(p));
  }

  // Runs `f` in the caller's batch; outside one, in a batch of its own.
  template <typename F>
  auto InBatch(F f) -> decltype(f()) {
    const bool own = !in_batch_;
    if (own) BeginBatch();
    try {
      auto result = f();
      if (own) CommitBatch();
      return result;
    } catch (...) {
      if (own) AbortBatch();
      throw;
    }
  }

  PgParams Mark() const {
    PgParams p;
    p.Text(node_).Int8(seq_);
    return p;
  }

  // After the connection was lost with this batch's COMMIT sent (or being
  // sent): true when the batch committed. The old server process is ended
  // first, so its transaction cannot still commit after the look.
  bool LookUpLostCommit(int backend, std::string* why) {
    try {
      if (!Connect(why)) return false;
    } catch (const StorageError& e) {
      *why = e.what();
      return false;
    }
    reconnected_ = true;
    try {
      PgParams pid;
      pid.Int4(backend);
      Run("end_backend", std::move(pid));
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        PgParams p;
        p.Int4(backend);
        gone = Flag("backend_gone", std::move(p));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!gone) {
        *why = "the lost connection's server process would not end: the outcome is unknown";
        return false;
      }
      if (Flag("find_mark", Mark())) return true;
      *why = "the batch did not commit";
      return false;
    } catch (const StorageError& e) {
      *why = e.what();
      return false;
    }
  }

  static std::string RandomNode() {
    std::random_device random;
    char name[24];
    std::snprintf(name, sizeof(name), "c%08x%08x", random(), random());
    return name;
  }

  static int64_t Limit(size_t n) {
    return n > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }

  // Opens the connection, checks the schema, prepares every statement and
  // listens for nudges. False with `why` set on failure.
  bool Connect(std::string* why) {
    conn_.reset();
    PgError e;
    std::unique_ptr<PgConnection> conn = PgConnection::Open(conninfo_, &e);
    if (!conn) {
      *why = "cannot connect to PostgreSQL: " + e.message;
      return false;
    }
    int version = 0;
    e = pg::ReadSchemaVersion(*conn, &version);
    if (!e.ok()) {
      *why = "PostgreSQL: cannot read the schema version: " + e.message;
      return false;
    }
    const int known = static_cast<int>(pg::SchemaMigrations().size());
    if (version > known) {
      *why = "the database's schema version " + std::to_string(version) +
             " is newer than this server's " + std::to_string(known) + "; use a newer vexa-server";
      throw StorageError(*why);
    }
    if (version < known) {
      *why = "the database's schema is at version " + std::to_string(version) +
             ", this server needs " + std::to_string(known) +
             ": run vexa-server migrate --db with the same database first";
      throw StorageError(*why);
    }
    for (const StatementText& s : Statements()) {
      e = conn->Prepare(s.name, s.sql, s.types);
      if (!e.ok()) {
        *why = std::string("PostgreSQL: cannot prepare ") + s.name + ": " + e.message;
        return false;
      }
    }
    if (!options_.announce_changes) {
      e = conn->ExecScript("LISTEN vexa_changes");
      if (!e.ok()) {
        *why = "PostgreSQL: cannot listen for changes: " + e.message;
        return false;
      }
    }
    conn_ = std::move(conn);
    return true;
  }

  // Connects again after a lost connection, at most once per backoff period.
  void EnsureConnected() {
    if (conn_ && conn_->alive()) return;
    const Clock::time_point now = Clock::now();
    if (now < next_attempt_) {
      throw StorageError("PostgreSQL is unreachable (the next attempt to connect is pending)");
    }
    std::string why;
    if (!Connect(&why)) {
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(5000));
      next_attempt_ = now + backoff_;
      throw StorageError(why);
    }
    backoff_ = std::chrono::milliseconds(50);
    next_attempt_ = {};
    reconnected_ = true;
  }

  void Queue(const char* name, PgParams params) {
    PgConnection::Step step;
    step.name = name;
    step.params = std::move(params);
    pending_.push_back(std::move(step));
  }

  // Sends what is queued in one pipeline; the error of the first failed
  // statement. `last` receives the last statement's result.
  PgError Flush(PgResult* last = nullptr) {
    if (pending_.empty()) return {};
    if (!conn_ || !conn_->alive()) {
      pending_.clear();
      return PgError{pg::PgErrorKind::kConnectionLost, "", "the connection is lost"};
    }
    std::vector<PgConnection::Step> steps = std::move(pending_);
    pending_.clear();
    const PgError e = conn_->Pipeline(steps, /*keep_failed_transaction=*/in_batch_);
    if (!e.ok()) {
      // A failure in what was queued before this step began (a SAVEPOINT or
      // RELEASE of an earlier one) cannot be undone by this step alone.
      const size_t before = savepoint_pending_ ? step_start_ : 0;
      for (size_t i = 0; i < steps.size() && i < before; ++i) {
        if (!steps[i].error.ok() && !steps[i].aborted) step_lost_ = true;
      }
      savepoint_pending_ = false;
      step_start_ = 0;
      return e;
    }
    // What is queued from now on belongs to the current step.
    savepoint_pending_ = false;
    step_start_ = 0;
    if (last) *last = std::move(steps.back().result);
    return {};
  }

  void Check(const char* what, const PgError& e) {
    if (!e.ok()) Fail(what, e);
  }

  // A write whose answer nobody waits for: queued in a batch, sent at once
  // outside one.
  void Write(const char* name, PgParams params) {
    if (!in_batch_) EnsureConnected();
    Queue(name, std::move(params));
    batch_wrote_ = true;
    if (!in_batch_) {
      if (options_.announce_changes) Queue("notify", {});
      Check(name, Flush());
    }
  }

  // A statement whose answer is awaited: sent now with everything queued.
  PgResult Run(const char* name, PgParams params) {
    if (!in_batch_) EnsureConnected();
    // An administration command's nudge rides before the statement, so that
    // the statement's result is the last one; one after a mere read does no
    // harm (such commands are rare).
    if (!in_batch_ && options_.announce_changes) Queue("notify", {});
    Queue(name, std::move(params));
    batch_wrote_ = true;
    PgResult result;
    Check(name, Flush(&result));
    return result;
  }

  size_t Count(const char* name, PgParams params) {
    PgResult r = Run(name, std::move(params));
    return static_cast<size_t>(Need(r.Int8(0, 0)));
  }
  bool Flag(const char* name, PgParams params) {
    PgResult r = Run(name, std::move(params));
    return Need(r.Bool(0, 0));
  }
  static std::vector<uint32_t> Ids(const PgResult& r) {
    std::vector<uint32_t> ids;
    ids.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) ids.push_back(static_cast<uint32_t>(Need(r.Int8(i, 0))));
    return ids;
  }
  // The rows of `r`, stopping after the one that brings the bodies to
  // `max_bytes`.
  static std::vector<OutboxItem> ReadOutbox(const PgResult& r, size_t max_bytes) {
    std::vector<OutboxItem> items;
    size_t bytes = 0;
    for (int i = 0; i < r.rows() && bytes < max_bytes; ++i) {
      OutboxItem item;
      item.id = static_cast<uint64_t>(Need(r.Int8(i, 0)));
      item.owner = static_cast<uint32_t>(Need(r.Int8(i, 1)));
      item.kind = static_cast<OutboxKind>(Need(r.Int4(i, 2)));
      item.peer = static_cast<uint32_t>(Need(r.Int8(i, 3)));
      item.code = static_cast<uint32_t>(Need(r.Int8(i, 4)));
      item.body = Need(r.Bytea(i, 5));
      bytes += item.body.size();
      items.push_back(std::move(item));
    }
    return items;
  }

  const std::string conninfo_;
  const PostgresOptions options_;
  const std::string node_;  // this connection in batch_markers
  int64_t seq_ = 0;         // the last batch's marker
  std::unique_ptr<PgConnection> conn_;
  std::vector<PgConnection::Step> pending_;  // sent with the next awaited answer
  size_t savepoint_at_ = 0;                  // where this step's SAVEPOINT is in pending_ ...
  size_t step_start_ = 0;                    // ... and the step's first statement
  bool savepoint_pending_ = false;           // the SAVEPOINT is still in pending_
  bool in_batch_ = false;
  bool in_step_ = false;
  bool batch_wrote_ = false;
  bool step_lost_ = false;  // a failure before the current step's savepoint
  bool seen_changes_ = false;
  bool reconnected_ = false;
  Clock::time_point next_attempt_{};
  std::chrono::milliseconds backoff_{50};  // doubled before use: 100 ms first
};

}  // namespace

std::unique_ptr<Storage> OpenPostgresStorage(const std::string& conninfo,
                                             const PostgresOptions& options) {
  return std::make_unique<PostgresStorage>(conninfo, options);
}

}  // namespace vexa::server
