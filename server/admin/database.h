// Which database a `--db` value names, opening it for serve or for an
// administration command, and bringing its schema up to date (`migrate`).
//
//   PATH, sqlite:PATH                    an SQLite file
//   postgres:CONNINFO                    PostgreSQL, "key=value ..." (libpq's)
//   postgresql://..., postgres://...     PostgreSQL, libpq's URI
//
// Passwords do not belong in the value (it shows in the process list): libpq
// reads them from PGPASSFILE or a service file.
#ifndef VEXA_SERVER_ADMIN_DATABASE_H_
#define VEXA_SERVER_ADMIN_DATABASE_H_

#include <memory>
#include <string>

#include "server/storage/storage.h"

namespace vexa::server {

struct DatabaseName {
  enum class Kind { kSqlite, kPostgres };
  Kind kind = Kind::kSqlite;
  std::string location;  // the file's path, or libpq's conninfo or URI
  bool sqlite() const { return kind == Kind::kSqlite; }
};

DatabaseName ParseDatabaseName(const std::string& value);

// Opens the database; throws StorageError. SQLite brings its schema up to
// date itself; a PostgreSQL database must be at this program's version
// (`migrate` brings it there). An administration command's storage tells a
// running server of its changes.
std::unique_ptr<Storage> OpenDatabase(const DatabaseName& name, bool administration);

// Brings the database's schema to this program's version. False with
// `error` set on failure (a newer schema is one); otherwise `summary` says
// what was done.
bool MigrateDatabase(const DatabaseName& name, std::string* summary, std::string* error);

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_DATABASE_H_
