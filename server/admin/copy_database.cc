// The copy from SQLite to PostgreSQL: each table read in id order from one
// read transaction of the source and written with prepared binary inserts,
// pipelined a thousand rows at a time, inside one transaction of the target.
#include "server/admin/copy_database.h"

#include <sqlite3.h>

#include <memory>
#include <utility>
#include <vector>

#include "server/storage/postgres/migrations.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/sqlite/sqlite_storage.h"

namespace vexa::server {
namespace {

using pg::PgConnection;
using pg::PgError;
using pg::PgParams;
using pg::PgType;

// One table: what is read from SQLite, and the insert that takes its columns
// in the same order with these types.
struct Table {
  const char* name;
  const char* select;
  const char* insert;
  std::vector<PgType> types;
  int64_t CopySummary::*count;
};

const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"users",
       "SELECT id, profile, pw_iterations, pw_salt, pw_hash, data_version, next_group,"
       " session_value, relay_value, last_login, disabled, broadcasts_taken FROM users"
       " ORDER BY id",
       "INSERT INTO users (id, profile, pw_iterations, pw_salt, pw_hash, data_version,"
       " next_group, session_value, relay_value, last_login, disabled, broadcasts_taken)"
       " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
       {pg::kInt8, pg::kBytea, pg::kInt8, pg::kBytea, pg::kBytea, pg::kInt8, pg::kInt8, pg::kInt8,
        pg::kInt8, pg::kInt8, pg::kBool, pg::kInt8},
       &CopySummary::users},
      {"contacts",
       "SELECT owner, peer, since, remark, group_id FROM contacts ORDER BY owner, peer",
       "INSERT INTO contacts (owner, peer, since, remark, group_id) VALUES ($1, $2, $3, $4, $5)",
       {pg::kInt8, pg::kInt8, pg::kInt8, pg::kBytea, pg::kInt8},
       &CopySummary::contacts},
      {"subgroups",
       "SELECT owner, id, name FROM subgroups ORDER BY owner, id",
       "INSERT INTO subgroups (owner, id, name) VALUES ($1, $2, $3)",
       {pg::kInt8, pg::kInt8, pg::kBytea},
       &CopySummary::groups},
      // The identities keep the source's numbers: they order requests and
      // outbox items.
      {"requests",
       "SELECT seq, target, requester, created FROM requests ORDER BY seq",
       "INSERT INTO requests (seq, target, requester, created) OVERRIDING SYSTEM VALUE"
       " VALUES ($1, $2, $3, $4)",
       {pg::kInt8, pg::kInt8, pg::kInt8, pg::kInt8},
       &CopySummary::requests},
      {"outbox",
       "SELECT id, owner, kind, peer, code, body FROM outbox ORDER BY id",
       "INSERT INTO outbox (id, owner, kind, peer, code, body) OVERRIDING SYSTEM VALUE"
       " VALUES ($1, $2, $3, $4, $5, $6)",
       {pg::kInt8, pg::kInt8, pg::kInt4, pg::kInt8, pg::kInt8, pg::kBytea},
       &CopySummary::outbox},
      {"broadcasts",
       "SELECT id, text, created FROM broadcasts ORDER BY id",
       "INSERT INTO broadcasts (id, text, created) OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3)",
       {pg::kInt8, pg::kBytea, pg::kInt8},
       &CopySummary::broadcasts},
  };
  return tables;
}

constexpr size_t kRowsPerRoundTrip = 1000;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

PgParams RowParams(sqlite3_stmt* row, const std::vector<PgType>& types) {
  PgParams p;
  for (size_t i = 0; i < types.size(); ++i) {
    const int col = static_cast<int>(i);
    if (types[i] == pg::kBytea) {
      const void* bytes = sqlite3_column_blob(row, col);
      const int size = sqlite3_column_bytes(row, col);
      p.Bytea(std::string_view(bytes ? static_cast<const char*>(bytes) : "",
                               static_cast<size_t>(size)));
    } else if (types[i] == pg::kBool) {
      p.Bool(sqlite3_column_int64(row, col) != 0);
    } else if (types[i] == pg::kInt4) {
      p.Int4(sqlite3_column_int(row, col));
    } else {
      p.Int8(sqlite3_column_int64(row, col));
    }
  }
  return p;
}

bool Failed(std::string* error, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  *error = std::move(text);
  return false;
}

}  // namespace

bool CopySqliteToPostgres(const std::string& sqlite_path, const std::string& conninfo,
                          CopySummary* summary, std::string* error) {
  *summary = {};
  if (ServerLock::Held(sqlite_path)) {
    return Failed(error, "a server runs on " + sqlite_path + ": stop it first");
  }
  try {
    OpenSqliteStorage(sqlite_path);  // the source at this program's schema
  } catch (const StorageError& e) {
    return Failed(error, e.what());
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(sqlite_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::unique_ptr<sqlite3, SqliteCloser> closing(raw);
    return Failed(error, "cannot open " + sqlite_path + ": " + sqlite3_errmsg(raw));
  }
  std::unique_ptr<sqlite3, SqliteCloser> source(raw);
  sqlite3_busy_timeout(raw, 5000);
  // One read transaction: every table as of one moment.
  if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed(error, std::string("cannot read ") + sqlite_path + ": " + sqlite3_errmsg(raw));
  }

  PgError e;
  std::unique_ptr<PgConnection> target = PgConnection::Open(conninfo, &e);
  if (!target) return Failed(error, "cannot connect to PostgreSQL: " + e.message);
  const pg::MigrationOutcome migrated = pg::ApplyMigrations(*target);
  if (!migrated.error.ok()) return Failed(error, "migrate: " + migrated.error.message);

  e = target->ExecScript("BEGIN ISOLATION LEVEL SERIALIZABLE");
  if (e.ok()) {
    e = target->Prepare("copy_is_empty",
                        "SELECT NOT EXISTS (SELECT 1 FROM users) AND NOT EXISTS (SELECT 1 FROM"
                        " contacts) AND NOT EXISTS (SELECT 1 FROM subgroups) AND NOT EXISTS"
                        " (SELECT 1 FROM requests) AND NOT EXISTS (SELECT 1 FROM outbox) AND"
                        " NOT EXISTS (SELECT 1 FROM broadcasts)",
                        {});
  }
  pg::PgResult empty;
  PgParams none;
  if (e.ok()) e = target->Exec("copy_is_empty", none, &empty);
  if (!e.ok()) return Failed(error, "PostgreSQL: " + e.message);
  if (!empty.Bool(0, 0).value_or(false)) {
    target->ExecScript("ROLLBACK");
    return Failed(error,
                  "the PostgreSQL database already holds a server's data: copy only into "
                  "an empty one");
  }

  for (const Table& table : Tables()) {
    const std::string insert_name = std::string("copy_") + table.name;
    e = target->Prepare(insert_name, table.insert, table.types);
    if (!e.ok()) return Failed(error, "PostgreSQL: " + e.message);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, table.select, -1, &s, nullptr) != SQLITE_OK) {
      return Failed(error, std::string("cannot read ") + table.name + ": " + sqlite3_errmsg(raw));
    }
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> select(s);
    std::vector<PgConnection::Step> steps;
    const auto send = [&]() -> bool {
      if (steps.empty()) return true;
      e = target->Pipeline(steps);
      steps.clear();
      return e.ok();
    };
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      PgConnection::Step step;
      step.name = insert_name;
      step.params = RowParams(s, table.types);
      steps.push_back(std::move(step));
      ++(summary->*table.count);
      if (steps.size() == kRowsPerRoundTrip && !send()) break;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      return Failed(error, std::string("cannot read ") + table.name + ": " + sqlite3_errmsg(raw));
    }
    if (!e.ok() || !send()) {
      return Failed(error, std::string("PostgreSQL: copying ") + table.name + ": " + e.message);
    }
  }
  // New rows number on from the copied ones.
  e = target->ExecScript(
      "SELECT setval(pg_get_serial_sequence('requests', 'seq'), coalesce(max(seq), 0) + 1, false)"
      " FROM requests;"
      "SELECT setval(pg_get_serial_sequence('outbox', 'id'), coalesce(max(id), 0) + 1, false)"
      " FROM outbox;"
      "SELECT setval(pg_get_serial_sequence('broadcasts', 'id'), coalesce(max(id), 0) + 1, false)"
      " FROM broadcasts;"
      "COMMIT");
  if (!e.ok()) return Failed(error, "PostgreSQL: commit: " + e.message);
  return true;
}

}  // namespace vexa::server
