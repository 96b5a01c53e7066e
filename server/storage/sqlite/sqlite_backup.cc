// The online backup and the restore of a copy, on SQLite's backup API
// (sqlite3_backup_init/step/finish), with the file handling around them:
// a temporary file beside the destination, fsync, rename, the folder synced.
#include "server/storage/sqlite/sqlite_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "server/base/errno_words.h"
#include "server/storage/sqlite/sqlite_storage.h"

namespace vexa::server {
namespace {

namespace fs = std::filesystem;

// One connection, closed at the end of its scope.
class Db {
 public:
  Db() = default;
  ~Db() { Close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool Open(const std::string& path, int flags, std::string* error) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
      Close();
      return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // The server's commit, or an administration command's, holds a lock
    // for a moment at most.
    sqlite3_busy_timeout(db_, 5000);
    return true;
  }
  // False when the connection could not close cleanly (its files may not
  // be whole).
  bool Close() {
    const bool ok = db_ == nullptr || sqlite3_close(db_) == SQLITE_OK;
    db_ = nullptr;
    return ok;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = std::string(sql) + ": " + sqlite3_errmsg(db);
  return false;
}

// The first column of the first row of `sql` as text.
bool QueryText(sqlite3* db, const char* sql, std::string* value, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    *value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else {
    *error = rc == SQLITE_DONE ? "no result" : sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_ROW;
}

bool QueryInt(sqlite3* db, const char* sql, int64_t* value, std::string* error) {
  std::string text;
  if (!QueryText(db, sql, &text, error)) return false;
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

// "ok", or the first problem integrity_check found.
bool Intact(sqlite3* db, const std::string& path, std::string* error) {
  std::string result;
  if (!QueryText(db, "PRAGMA integrity_check(1)", &result, error)) {
    *error = path + ": cannot be checked: " + *error;
    return false;
  }
  if (result != "ok") {
    *error = path + ": damaged: " + result;
    return false;
  }
  return true;
}

// What the database holds, read as one of the server's databases.
bool Summarise(sqlite3* db, const std::string& path, BackupSummary* summary, std::string* error) {
  int64_t version = 0;
  int64_t page_size = 0;
  if (!QueryInt(db, "PRAGMA user_version", &version, error) ||
      !QueryInt(db, "PRAGMA page_count", &summary->pages, error) ||
      !QueryInt(db, "PRAGMA page_size", &page_size, error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (version < 1 || !QueryInt(db, "SELECT count(*) FROM users", &summary->users, error) ||
      !QueryInt(db, "SELECT count(*) FROM outbox", &summary->outbox_items, error)) {
    *error = path + ": not a vexa-server database";
    return false;
  }
  if (version > kSchemaVersion) {
    *error = path + ": its schema version " + std::to_string(version) +
             " is newer than this server's " + std::to_string(kSchemaVersion);
    return false;
  }
  summary->schema_version = int(version);
  summary->bytes = summary->pages * page_size;
  return true;
}

// Copies every page of `source` into `dest`, `pages` at a time (-1: all in
// one step), again after a pause while a file is locked.
bool CopyPages(sqlite3* dest, sqlite3* source, int pages, const BackupOptions& options,
               std::string* error) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) {
    *error = std::string("cannot start the copy: ") + sqlite3_errmsg(dest);
    return false;
  }
  const auto busy_pause = std::chrono::milliseconds(20);
  std::chrono::milliseconds busy{0};
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
      continue;
    }
    const int primary = rc & 0xFF;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && busy < options.busy_limit) {
      std::this_thread::sleep_for(busy_pause);
      busy += busy_pause;
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    const int primary = rc & 0xFF;
    *error = primary == SQLITE_BUSY || primary == SQLITE_LOCKED
                 ? "the database stayed locked for " +
                       std::to_string(options.busy_limit.count() / 1000) + " s"
                 : std::string("the copy failed: ") + sqlite3_errstr(rc);
    return false;
  }
  if (sqlite3_errcode(dest) != SQLITE_OK && sqlite3_errcode(dest) != SQLITE_DONE) {
    *error = std::string("the copy failed: ") + sqlite3_errmsg(dest);
    return false;
  }
  return true;
}

bool SyncPath(const std::string& path, int flags, std::string* error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    *error = path + ": cannot be synced to disk: " + ErrnoWords(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Whether `path` is a regular file; false with `error` saying why not.
bool ExistingFile(const std::string& path, const char* what, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = path + ": " + (errno == ENOENT ? std::string("no such ") + what : ErrnoWords(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a file";
    return false;
  }
  return true;
}

// The temporary file of a backup and what SQLite may leave beside it,
// removed unless kept.
class TemporaryCopy {
 public:
  ~TemporaryCopy() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
  }
  // Makes a new empty file, readable by its owner only, beside `to`.
  bool Make(const std::string& to, std::string* error) {
    const fs::path target(to);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      *error = to + ": cannot make a file beside it: " + ErrnoWords(errno);
      return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    path_ = pattern;
    return true;
  }
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Renames `from` to `to`; without `replace`, only when `to` does not exist
// (checked by the rename itself, so that no file made meanwhile is lost).
bool Rename(const std::string& from, const std::string& to, bool replace, std::string* error) {
  int rc = 0;
  if (replace) {
    rc = ::rename(from.c_str(), to.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without it: a hard link fails on an existing name too.
      rc = ::link(from.c_str(), to.c_str());
      if (rc == 0) ::unlink(from.c_str());
    }
  }
  if (rc != 0) {
    *error = errno == EEXIST ? to + " exists already; give --force to replace it"
                             : to + ": " + ErrnoWords(errno);
    return false;
  }
  return true;
}

}  // namespace

bool BackupDatabase(const std::string& database, const std::string& to,
                    const BackupOptions& options, BackupSummary* summary, std::string* error) {
  if (!ExistingFile(database, "database", error)) return false;
  if (SameFile(database, to)) {
    *error = to + " is the database itself";
    return false;
  }
  std::error_code ec;
  if (!options.replace && fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    *error = to + " exists already; give --force to replace it";
    return false;
  }
  TemporaryCopy copy;
  if (!copy.Make(to, error)) return false;
  {
    Db source;
    Db dest;
    if (!source.Open(database, SQLITE_OPEN_READONLY, error) ||
        !dest.Open(copy.path(), SQLITE_OPEN_READWRITE, error)) {
      return false;
    }
    // The read transaction that makes the copy one of a single moment: it
    // starts with this first read and lasts until the last page is copied.
    BackupSummary source_summary;
    if (!Exec(source.get(), "BEGIN", error) ||
        !Summarise(source.get(), database, &source_summary, error)) {
      return false;
    }
    // The copy is synced once, whole, before it takes the backup's name.
    if (!Exec(dest.get(), "PRAGMA journal_mode=OFF", error) ||
        !Exec(dest.get(), "PRAGMA synchronous=OFF", error)) {
      return false;
    }
    if (!CopyPages(dest.get(), source.get(), options.pages_per_step, options, error)) {
      *error = database + ": " + *error;
      return false;
    }
    Exec(source.get(), "COMMIT", error);
    source.Close();
    if (!Intact(dest.get(), to, error) || !Summarise(dest.get(), to, summary, error)) return false;
    if (!dest.Close()) {
      *error = to + ": the copy could not be closed cleanly";
      return false;
    }
  }
  // Closed cleanly, the copy's connection folded its log into the file:
  // anything left beside it is empty.
  struct stat st {};
  if (::stat((copy.path() + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
    *error = to + ": the copy kept a write-ahead log";
    return false;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((copy.path() + suffix).c_str());
  const fs::path target(to);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  if (!SyncPath(copy.path(), O_RDONLY, error) || !Rename(copy.path(), to, options.replace, error)) {
    return false;
  }
  copy.Keep();
  return SyncPath(dir, O_RDONLY | O_DIRECTORY, error);
}

bool RestoreDatabase(const std::string& from, const std::string& database,
                     const BackupOptions& options, BackupSummary* summary, std::string* error) {
  if (!ExistingFile(from, "file", error)) return false;
  if (SameFile(from, database)) {
    *error = from + " is the database itself";
    return false;
  }
  // Not read-only: a copy is in WAL mode, and a read-only connection would
  // leave -wal and -shm files beside it. This one never writes to it, and
  // opens it read-only where the file may not be written.
  Db source;
  if (!source.Open(from, SQLITE_OPEN_READWRITE, error) || !Intact(source.get(), from, error) ||
      !Summarise(source.get(), from, summary, error)) {
    return false;
  }
  // A new database is its owner's only, as the server makes it.
  const int fd =
      ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  Db dest;
  if (!dest.Open(database, SQLITE_OPEN_READWRITE, error)) return false;
  // Out of WAL first: SQLite folds the old log into the database and
  // removes it, and the copy may then have any page size. The copy's pages
  // bring its journal mode, WAL, back with them.
  if (!Exec(dest.get(), "PRAGMA journal_mode=DELETE", error) ||
      !CopyPages(dest.get(), source.get(), -1, options, error) ||
      !Exec(dest.get(), "PRAGMA journal_mode=WAL", error)) {
    *error = database + ": " + *error;
    return false;
  }
  source.Close();
  if (!dest.Close()) {
    *error = database + ": could not be closed cleanly";
    return false;
  }
  return true;
}

}  // namespace vexa::server
