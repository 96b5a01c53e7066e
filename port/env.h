// Env: everything the library asks of the operating system — directories, the
// current directory, clocks, files — behind one small interface. The POSIX and
// Windows implementations are chosen by the build; tests wrap an Env to move
// the clock or to make file operations fail.
//
// Nothing outside port/ calls the OS directly.
#ifndef VEXA_PORT_ENV_H_
#define VEXA_PORT_ENV_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vexa::port {

// Calendar fields: month 1..12, day 1..31.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A file opened for appending (binary, never through a symbolic link). Closed
// when destroyed. A caller keeps it for one operation only: no file of the
// library stays open between two calls into it.
class AppendableFile {
 public:
  virtual ~AppendableFile() = default;
  // The file's size in bytes as it was opened, before anything was appended
  // through this object: what a first append decides by (a new file gets a
  // header). False when it could not be read.
  virtual bool Size(uint64_t* size) = 0;
  // Appends all n bytes; false if any could not be written.
  virtual bool Append(const void* data, size_t n) = 0;
};

// A file opened for reading (binary). Closed when destroyed. Reads land
// straight in the caller's memory: a caller that asks the size first reads a
// whole file into a buffer of its own, with no copy in between.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The file's size in bytes.
  virtual bool Size(uint64_t* size) = 0;
  // Reads n bytes from the current position into buffer, or what is left
  // when that is less; *got says how many came. False on a read error, with
  // *got counting the bytes that came before it.
  virtual bool Read(void* buffer, size_t n, size_t* got) = 0;
};

// Every call may be made from any thread. An Env reports failure by its
// results; one that throws (a failed allocation) leaves its files as a
// failure would.
class Env {
 public:
  virtual ~Env() = default;

  // The process-wide Env of this platform. Never deleted.
  static Env* Default();

  // Creates one directory with default rights. True if it was created or
  // already exists as a directory.
  virtual bool CreateDir(const std::string& path) = 0;

  // The process's current directory, as the system gives it.
  virtual bool GetCurrentDir(std::string* path) = 0;

  // The local wall-clock time of this machine, to the second.
  virtual CivilTime LocalNow() = 0;

  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t UtcNowSeconds() = 0;

  virtual bool FileExists(const std::string& path) = 0;
  virtual bool GetFileSize(const std::string& path, uint64_t* size) = 0;

  // Opens a file for reading. Null when it cannot be opened.
  virtual std::unique_ptr<ReadableFile> OpenReadable(const std::string& path) = 0;

  // Replaces the file's whole content durably: at every instant the file is
  // either the old or the new whole version, and once this returns true the
  // new one survives a power cut. False on any failure; the old file is then
  // left as it was, except when only the last step (the directory's flush)
  // failed: the new content is then in place but may not survive a power cut.
  // The two steps below, for an Env to implement and a wrapper to change.
  bool ReplaceFileContents(const std::string& path, const void* data, size_t n) {
    return WriteFileViaTemp(path, data, n, true) && SyncDirectory(DirectoryOf(path));
  }

  // Writes the n bytes to a new temporary file beside path, and with sync
  // flushes them to stable storage, then gives that file path's name, whatever
  // path was (a file or a symbolic link; the link is replaced, never followed).
  // The temporary file is created exclusively under a name no other save uses
  // at the same time, never through a link, so two processes saving one file
  // cannot write into each other's temporary file. Temporary files of path
  // that an interrupted save left behind are removed. False on any failure,
  // with no temporary file of this call left and path as it was, except when
  // only closing the renamed file failed.
  virtual bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) = 0;

  // Flushes the directory's entries (a rename inside it) to stable storage.
  // True where the platform needs no such step.
  virtual bool SyncDirectory(const std::string& dir) = 0;

  // Opens (creating if needed) a file for appending. Null if it cannot be
  // opened, when path is a symbolic link (or, on Windows, any reparse point):
  // a link planted in the account's directory never receives data, and when
  // it names something that is not a file (a directory; on POSIX a pipe or a
  // terminal, to which a write could block for good).
  virtual std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) = 0;

  // The RFC 1321 MD5 digest of n bytes. False, with the digest all zero, when
  // the platform's crypto refuses (an OpenSSL allowed FIPS algorithms only, a
  // crypto provider that cannot be acquired).
  virtual bool Md5(const void* data, size_t n, uint8_t digest[16]) = 0;

  // The directory that holds path: up to its last '/' or '\\' ("." for a bare
  // name, the root itself for a file in the root).
  static std::string DirectoryOf(const std::string& path);
};

// An Env that forwards every call to another one. A wrapper that changes one
// behaviour (a clock, a fault, a record of writes) overrides just that call.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  bool CreateDir(const std::string& path) override { return target_->CreateDir(path); }
  bool GetCurrentDir(std::string* path) override { return target_->GetCurrentDir(path); }
  CivilTime LocalNow() override { return target_->LocalNow(); }
  int64_t UtcNowSeconds() override { return target_->UtcNowSeconds(); }
  bool FileExists(const std::string& path) override { return target_->FileExists(path); }
  bool GetFileSize(const std::string& path, uint64_t* size) override {
    return target_->GetFileSize(path, size);
  }
  std::unique_ptr<ReadableFile> OpenReadable(const std::string& path) override {
    return target_->OpenReadable(path);
  }
  bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) override {
    return target_->WriteFileViaTemp(path, data, n, sync);
  }
  bool SyncDirectory(const std::string& dir) override { return target_->SyncDirectory(dir); }
  std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) override {
    return target_->OpenAppendable(path);
  }
  bool Md5(const void* data, size_t n, uint8_t digest[16]) override {
    return target_->Md5(data, n, digest);
  }

 private:
  Env* const target_;
};

// The temporary files of a replace are named "<file>.tmp.<unique part>"; a
// "<file>.tmp" without one was written by earlier versions of the library and
// counts as a leftover too.
inline constexpr const char kReplaceTempSuffix[] = ".tmp";

// The last second that UtcCalendar converts: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kLastCalendarSecond = 32535215999;

// Converts seconds since 1970-01-01 UTC to UTC calendar fields. False for a
// negative time or one past 3000-12-31 23:59:59: the Windows run time converts
// no other, and every platform must agree on which entries a load keeps.
bool UtcCalendar(int64_t seconds, CivilTime* out);

// The platform's RFC 1321 MD5 (OpenSSL's libcrypto on POSIX, the crypto API on
// Windows), which every Env but a test's uses. As Env::Md5.
bool Md5(const void* data, size_t n, uint8_t digest[16]);

// True when name, a directory entry, is path's file name followed by
// kReplaceTempSuffix and nothing or "." and anything: a temporary file of a
// replace of path.
bool IsReplaceTempName(const std::string& file_name, const std::string& name);

}  // namespace vexa::port

#endif  // VEXA_PORT_ENV_H_
