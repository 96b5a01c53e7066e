// Copies of a database through SQLite's online backup API: `vexa-server
// backup` while a server runs on it, and `restore`, which puts such a copy
// back into a database no server uses.
//
// A backup is a copy of one moment: the source is read inside one read
// transaction held from the first page to the last. In WAL mode (the
// server's) that holds no writer up; the server's commits go on into the WAL
// meanwhile, and only its checkpoints wait for the copy to end. (Stepping
// without that transaction would start the copy again after every commit of
// the server, and under load it might never end.) The copy is taken page by
// page with a pause between steps, so that the disk is not taken from the
// server.
//
// Neither function is thread-safe with respect to its own files; each opens
// and closes its own connections.
#ifndef VEXA_SERVER_STORAGE_SQLITE_SQLITE_BACKUP_H_
#define VEXA_SERVER_STORAGE_SQLITE_SQLITE_BACKUP_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace vexa::server {

struct BackupOptions {
  // Pages copied a step (4 KiB each for the server's databases), and the
  // pause after each step.
  int pages_per_step = 256;
  std::chrono::milliseconds pause{2};
  // How long in all a step may find a file locked (SQLITE_BUSY or
  // SQLITE_LOCKED) and be tried again before the copy gives up.
  std::chrono::milliseconds busy_limit{30000};
  // Whether the backup replaces a file already at its destination.
  bool replace = false;
};

struct BackupSummary {
  int64_t pages = 0;
  int64_t bytes = 0;
  int64_t users = 0;
  int64_t outbox_items = 0;
  int schema_version = 0;
};

// Copies the database `database` (which must exist; it is opened read-only)
// into a new file `to`: written to a temporary file beside it (0600), checked
// with integrity_check, synced, then renamed to `to` and the folder synced.
// Refuses to replace an existing `to` unless options.replace. False with
// `error` set on failure; no temporary file is left behind.
bool BackupDatabase(const std::string& database, const std::string& to,
                    const BackupOptions& options, BackupSummary* summary, std::string* error);

// Replaces the content of `database` (made 0600 when absent) with the copy
// `from`, once that copy has passed integrity_check and proved to be one of
// this server's databases of a schema it reads. Through the backup API into
// the database, in one transaction, so that an old -wal of the database is
// never applied to the copy's pages. The caller must hold the database's
// ServerLock, so that no server runs on it meanwhile.
bool RestoreDatabase(const std::string& from, const std::string& database,
                     const BackupOptions& options, BackupSummary* summary, std::string* error);

}  // namespace vexa::server

#endif  // VEXA_SERVER_STORAGE_SQLITE_SQLITE_BACKUP_H_
