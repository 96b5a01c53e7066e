// The SQLite backend of Storage: one connection in WAL mode with full sync,
// every statement prepared once and bound, never built from input; the schema
// version in PRAGMA user_version, brought up to date at open.
#ifndef VEXA_SERVER_STORAGE_SQLITE_SQLITE_STORAGE_H_
#define VEXA_SERVER_STORAGE_SQLITE_SQLITE_STORAGE_H_

#include <memory>
#include <string>
#include <vector>

#include "server/storage/storage.h"

namespace vexa::server {

// The schema version this build writes. A file with a newer one is refused.
inline constexpr int kSchemaVersion = 5;

// Opens (creating if need be) the database at `path`, or a private in-memory
// database for ":memory:". Throws StorageError when the file cannot be opened,
// is not a database, or comes from a newer server. A new database is made
// readable and writable by its owner only (0600, whatever the umask): it
// holds password hashes and messages. SQLite gives its -wal and -shm files
// the database's own mode.
std::unique_ptr<Storage> OpenSqliteStorage(const std::string& path);

// A second connection to a database the server has opened (and so migrated)
// already, for reads beside the writer: every write through it fails
// (StorageError), and a batch on it is a read transaction, one snapshot of
// what was committed when it began, which under WAL never waits for the
// writer nor makes it wait. Throws StorageError for ":memory:" (a private
// in-memory database cannot be shared), a file not in WAL mode, or one of
// another schema version.
std::unique_ptr<Storage> OpenSqliteReader(const std::string& path);

// One sentence for each of the database's files (the database, its -wal
// and -shm) that others than its owner may read or write, for the log.
std::vector<std::string> DatabaseModeWarnings(const std::string& path);

// The lock a serving process holds on its database for its whole life (an
// exclusive flock on PATH.lock beside it), so that a second server on the
// same database is refused rather than serving beside the first.
class ServerLock {
 public:
  // Null with `error` set when another process holds it, or the lock file
  // cannot be made.
  static std::unique_ptr<ServerLock> Take(const std::string& database, std::string* error);
  // Whether a server holds the lock on `database` now.
  static bool Held(const std::string& database);
  ~ServerLock();
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

 private:
  explicit ServerLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_STORAGE_SQLITE_SQLITE_STORAGE_H_
