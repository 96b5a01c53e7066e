// The migration runner: an advisory lock for the run, then each missing
// migration in its own transaction with its schema_version row.
#include "server/storage/postgres/migrations.h"

#include <string>

namespace vexa::server::pg {
namespace {

constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    "  version integer PRIMARY KEY,"
    "  applied timestamptz NOT NULL DEFAULT now())";

PgError Fail(std::string message) {
  return PgError{PgErrorKind::kOther, "", std::move(message)};
}

// Runs one migration and records it, all or nothing.
PgError ApplyOne(PgConnection& conn, const Migration& m) {
  PgError e = conn.ExecScript("BEGIN");
  if (!e.ok()) return e;
  e = conn.ExecScript(m.sql);
  if (e.ok()) {
    PgParams p;
    p.Int4(m.version);
    e = conn.Exec("vexa_record_version", p, nullptr);
  }
  if (e.ok()) e = conn.ExecScript("COMMIT");
  if (!e.ok() && conn.alive()) conn.ExecScript("ROLLBACK");
  if (!e.ok()) e.message = "migration " + std::to_string(m.version) + ": " + e.message;
  return e;
}

}  // namespace

PgError ReadSchemaVersion(PgConnection& conn, int* version) {
  *version = 0;
  PgParams none;
  PgResult r;
  PgError e = conn.Prepare("vexa_has_version_table",
                           "SELECT to_regclass('schema_version') IS NOT NULL", {});
  if (e.ok()) e = conn.Exec("vexa_has_version_table", none, &r);
  if (!e.ok()) return e;
  if (!r.Bool(0, 0).value_or(false)) return {};
  e = conn.Prepare("vexa_read_version", "SELECT coalesce(max(version), 0) FROM schema_version", {});
  if (e.ok()) e = conn.Exec("vexa_read_version", none, &r);
  if (!e.ok()) return e;
  std::optional<int32_t> v = r.Int4(0, 0);
  if (!v) return PgError{PgErrorKind::kBadResult, "", "schema_version holds no version"};
  *version = *v;
  return {};
}

MigrationOutcome ApplyMigrations(PgConnection& conn) {
  return ApplyMigrations(conn, SchemaMigrations());
}

MigrationOutcome ApplyMigrations(PgConnection& conn, std::span<const Migration> migrations) {
  MigrationOutcome out;
  const int known = static_cast<int>(migrations.size());
  for (int i = 0; i < known; ++i) {
    if (migrations[static_cast<size_t>(i)].version != i + 1) {
      out.error = Fail("the migrations are not numbered 1, 2, 3, ...");
      return out;
    }
  }
  // Held by the session, across the transactions below; released at the end
  // (or by the server when the connection drops).
  out.error = conn.ExecScript("SELECT pg_advisory_lock(" + std::to_string(kMigrationLockKey) + ")");
  if (!out.error.ok()) return out;

  out.error = conn.ExecScript(kVersionTable);
  if (out.error.ok()) out.error = ReadSchemaVersion(conn, &out.from);
  out.to = out.from;
  if (out.error.ok() && out.from > known) {
    out.too_new = true;
    out.error = Fail("the database's schema version " + std::to_string(out.from) +
                     " is newer than this server's " + std::to_string(known));
  }
  if (out.error.ok()) {
    out.error = conn.Prepare("vexa_record_version",
                             "INSERT INTO schema_version (version) VALUES ($1)", {kInt4});
  }
  for (int v = out.from + 1; out.error.ok() && v <= known; ++v) {
    out.error = ApplyOne(conn, migrations[static_cast<size_t>(v - 1)]);
    if (out.error.ok()) out.to = v;
  }
  if (conn.alive()) {
    PgError unlock =
        conn.ExecScript("SELECT pg_advisory_unlock(" + std::to_string(kMigrationLockKey) + ")");
    if (out.error.ok()) out.error = unlock;
  }
  return out;
}

}  // namespace vexa::server::pg
