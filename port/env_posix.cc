// The Env of POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "port/calendar_fields.h"
#include "port/env.h"

namespace vexa::port {

namespace {

// Writes all n bytes, resuming after short writes and signals.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// The directory that holds path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename inside dir survive a power cut.
bool SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class PosixAppendableFile final : public AppendableFile {
 public:
  explicit PosixAppendableFile(int fd) : fd_(fd) {}
  ~PosixAppendableFile() override { ::close(fd_); }

  bool Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  bool Append(const void* data, size_t n) override { return WriteAll(fd_, data, n); }

 private:
  const int fd_;
};

class PosixEnv final : public Env {
 public:
  bool CreateDir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool GetCurrentDir(std::string* path) override {
    std::vector<char> buffer(PATH_MAX > 0 ? PATH_MAX : 4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return false;
      buffer.resize(buffer.size() * 2);
    }
    path->assign(buffer.data());
    return true;
  }

  CivilTime LocalNow() override {
    const time_t now = ::time(nullptr);
    struct tm fields;
    if (::localtime_r(&now, &fields) == nullptr) return CivilTime();
    return FromTm(fields);
  }

  int64_t UtcNowSeconds() override { return static_cast<int64_t>(::time(nullptr)); }

  bool FileExists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool GetFileSize(const std::string& path, uint64_t* size) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  bool ReadFile(const std::string& path, std::string* contents) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Straight into the string, sized from the file: one copy, by the kernel.
    // The loop still reads to the end, should the file have grown meanwhile.
    struct stat st;
    size_t capacity = 4096;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 1;
    contents->resize(capacity);
    size_t size = 0;
    bool ok = true;
    for (;;) {
      if (size == contents->size()) contents->resize(contents->size() * 2);
      const ssize_t got = ::read(fd, contents->data() + size, contents->size() - size);
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (got == 0) break;
      size += static_cast<size_t>(got);
    }
    ::close(fd);
    contents->resize(ok ? size : 0);
    return ok;
  }

  bool ReplaceFileContents(const std::string& path, const void* data, size_t n,
                           bool sync) override {
    const std::string temp = path + kReplaceTempSuffix;
    // O_TRUNC: a temporary file left by a crash is simply overwritten.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, n);
    if (ok && sync) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
      ::unlink(temp.c_str());
      return false;
    }
    if (sync) SyncDirectory(DirectoryOf(path));
    return true;
  }

  std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixAppendableFile>(fd);
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new PosixEnv;
  return env;
}

bool UtcCalendar(int64_t seconds, CivilTime* out) {
  if (seconds < 0 || seconds > kLastCalendarSecond) return false;
  const time_t t = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(t) != seconds) return false;  // a 32-bit time_t
  struct tm fields;
  if (::gmtime_r(&t, &fields) == nullptr) return false;
  *out = FromTm(fields);
  return true;
}

}  // namespace vexa::port
