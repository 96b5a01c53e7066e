// The SQLite backend of Storage: one connection in WAL mode with full sync,
// every statement prepared once and bound, never built from input; the schema
// version in PRAGMA user_version, brought up to date at open.
#ifndef VEXA_SERVER_SQLITE_STORAGE_H_
#define VEXA_SERVER_SQLITE_STORAGE_H_

#include <memory>
#include <string>

#include "server/storage.h"

namespace vexa::server {

// The schema version this build writes. A file with a newer one is refused.
inline constexpr int kSchemaVersion = 3;

// Opens (creating if need be) the database at `path`, or a private in-memory
// database for ":memory:". Throws StorageError when the file cannot be opened,
// is not a database, or comes from a newer server.
std::unique_ptr<Storage> OpenSqliteStorage(const std::string& path);

}  // namespace vexa::server

#endif  // VEXA_SERVER_SQLITE_STORAGE_H_
