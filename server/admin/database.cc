// The `--db` value's backend, and `migrate` on either.
#include "server/admin/database.h"

#include <string_view>

#include "server/storage/postgres/migrations.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/postgres/postgres_storage.h"
#include "server/storage/sqlite/sqlite_storage.h"

namespace vexa::server {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

DatabaseName ParseDatabaseName(const std::string& value) {
  DatabaseName name;
  if (StartsWith(value, "postgresql://") || StartsWith(value, "postgres://")) {
    name.kind = DatabaseName::Kind::kPostgres;
    name.location = value;
  } else if (StartsWith(value, "postgres:")) {
    name.kind = DatabaseName::Kind::kPostgres;
    name.location = value.substr(std::string_view("postgres:").size());
  } else if (StartsWith(value, "sqlite:")) {
    name.location = value.substr(std::string_view("sqlite:").size());
  } else {
    name.location = value;
  }
  return name;
}

std::unique_ptr<Storage> OpenDatabase(const DatabaseName& name, bool administration) {
  if (name.sqlite()) return OpenSqliteStorage(name.location);
  PostgresOptions options;
  options.announce_changes = administration;
  return OpenPostgresStorage(name.location, options);
}

bool MigrateDatabase(const DatabaseName& name, std::string* summary, std::string* error) {
  if (name.sqlite()) {
    try {
      OpenSqliteStorage(name.location);  // migrates as it opens
    } catch (const StorageError& e) {
      *error = e.what();
      return false;
    }
    *summary = name.location + " is at schema version " + std::to_string(kSchemaVersion);
    return true;
  }
  pg::PgError e;
  std::unique_ptr<pg::PgConnection> conn = pg::PgConnection::Open(name.location, &e);
  if (!conn) {
    *error = "cannot connect to PostgreSQL: " + e.message;
    return false;
  }
  const pg::MigrationOutcome out = pg::ApplyMigrations(*conn);
  if (!out.error.ok()) {
    *error = "migrate: " + out.error.message;
    return false;
  }
  *summary = out.from == out.to
                 ? "the database is at schema version " + std::to_string(out.to) + ": nothing to do"
                 : "the database's schema went from version " + std::to_string(out.from) + " to " +
                       std::to_string(out.to);
  return true;
}

}  // namespace vexa::server
