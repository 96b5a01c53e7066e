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

// A file opened for appending ("a+", binary). Closed when destroyed.
class AppendableFile {
 public:
  virtual ~AppendableFile() = default;
  // The file's current size in bytes.
  virtual bool Size(uint64_t* size) = 0;
  // Appends all n bytes; false if any could not be written.
  virtual bool Append(const void* data, size_t n) = 0;
};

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

  // Reads the whole file. False when it cannot be opened or read.
  virtual bool ReadFile(const std::string& path, std::string* contents) = 0;

  // Replaces the file's whole content: the bytes go to a temporary file beside
  // it, which then takes the file's name. At every instant the file is either
  // the old or the new whole version. With sync, the new content is on stable
  // storage before this returns true. False on any failure; the old file is
  // then left as it was.
  virtual bool ReplaceFileContents(const std::string& path, const void* data, size_t n,
                                   bool sync = true) = 0;

  // Opens (creating if needed) a file for appending. Null if it cannot be opened.
  virtual std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) = 0;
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
  bool ReadFile(const std::string& path, std::string* contents) override {
    return target_->ReadFile(path, contents);
  }
  bool ReplaceFileContents(const std::string& path, const void* data, size_t n,
                           bool sync) override {
    return target_->ReplaceFileContents(path, data, n, sync);
  }
  std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) override {
    return target_->OpenAppendable(path);
  }

 private:
  Env* const target_;
};

// The suffix of the temporary file that ReplaceFileContents writes beside its target.
inline constexpr const char kReplaceTempSuffix[] = ".tmp";

// The last second that UtcCalendar converts: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kLastCalendarSecond = 32535215999;

// Converts seconds since 1970-01-01 UTC to UTC calendar fields. False for a
// negative time or one past 3000-12-31 23:59:59: the Windows run time converts
// no other, and every platform must agree on which entries a load keeps.
bool UtcCalendar(int64_t seconds, CivilTime* out);

// RFC 1321 MD5 of n bytes.
void Md5(const void* data, size_t n, uint8_t digest[16]);

}  // namespace vexa::port

#endif  // VEXA_PORT_ENV_H_
