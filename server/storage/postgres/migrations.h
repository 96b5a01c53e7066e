// The PostgreSQL schema in versioned migrations (migrations/NNNN_*.sql,
// built into the program) and the runner that brings a database up to date.
//
// The database's version is the highest row of its schema_version table
// (one row per migration applied, with when). Each migration runs in a
// transaction of its own together with its schema_version row, so a
// database is always at one whole version. The runner holds a session-level
// advisory lock for its whole run, so servers starting at once against one
// database migrate it one after the other (the later ones find nothing to
// do). A database at a newer version than this program knows is refused and
// left untouched.
#ifndef VEXA_SERVER_STORAGE_POSTGRES_MIGRATIONS_H_
#define VEXA_SERVER_STORAGE_POSTGRES_MIGRATIONS_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "server/storage/postgres/pg_connection.h"

namespace vexa::server::pg {

struct Migration {
  int version;           // 1, 2, ...: entry i has version i + 1
  std::string_view sql;  // the program's own text, never input
};

// The migrations this program carries, in order.
std::span<const Migration> SchemaMigrations();

// The key of the advisory lock the runner holds (shared by every node).
inline constexpr int64_t kMigrationLockKey = 0x7665786100000001;  // "vexa", 1

struct MigrationOutcome {
  PgError error;  // kOther with a message for a too-new database
  int from = 0;   // the version found (0: a database without the schema)
  int to = 0;     // the version left
  bool too_new = false;
};

// Brings the database on `conn` to the last of `migrations` (by default the
// program's own). Blocks while another runner holds the lock. `conn` must not
// be in a transaction. On failure the database stays at the last whole
// version reached.
MigrationOutcome ApplyMigrations(PgConnection& conn);
MigrationOutcome ApplyMigrations(PgConnection& conn, std::span<const Migration> migrations);

// The database's version (0 without a schema_version table).
PgError ReadSchemaVersion(PgConnection& conn, int* version);

}  // namespace vexa::server::pg

#endif  // VEXA_SERVER_STORAGE_POSTGRES_MIGRATIONS_H_
