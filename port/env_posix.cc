// The Env of POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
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

// Closes a descriptor or a directory listing when the scope ends, also when
// an allocation in between throws.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

class ScopedDir {
 public:
  explicit ScopedDir(DIR* dir) : dir_(dir) {}
  ~ScopedDir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* const dir_;
};

// A save holds an exclusive flock on its temporary file from its creation to
// its rename, so a temporary file that can be locked belongs to no running
// save: the lock of a process that was killed went with it.
bool LockExclusive(int fd, bool wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the temporary files of path that interrupted saves left behind. A
// symbolic link with such a name goes too; what is neither is left alone.
void RemoveStaleTemps(const std::string& path) {
  const std::string dir = Env::DirectoryOf(path);
  const std::string file_name = FileNameOf(path);
  const ScopedDir listing(::opendir(dir.c_str()));
  if (listing.get() == nullptr) return;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    if (!IsReplaceTempName(file_name, entry->d_name)) continue;
    const std::string candidate = dir + "/" + entry->d_name;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      ::unlink(candidate.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const ScopedFd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    if (LockExclusive(fd.get(), false)) ::unlink(candidate.c_str());
  }
}

// Creates path's temporary file exclusively, never through a link, under a
// name of this process and call, and locks it (see LockExclusive). -1 on
// failure.
int CreateTemp(const std::string& path, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  const std::string stem = path + kReplaceTempSuffix + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = stem + std::to_string(counter++);
    const int fd =
        ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A name left by an earlier process of the same id: take the next one.
      if (errno == EEXIST) continue;
      return -1;
    }
    // On a file system without flock the save goes on unlocked; the clean-up
    // cannot lock there either, so it removes nothing.
    LockExclusive(fd, true);
    // Another process's clean-up may have removed the file between its
    // creation and the lock; a file without a name is of no use.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return fd;
  }
  return -1;
}

class PosixAppendableFile final : public AppendableFile {
 public:
  // size: the file's size when fd was opened.
  PosixAppendableFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixAppendableFile() override { ::close(fd_); }

  bool Size(uint64_t* size) override {
    *size = size_;
    return true;
  }

  bool Append(const void* data, size_t n) override { return WriteAll(fd_, data, n); }

 private:
  const int fd_;
  const uint64_t size_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  bool Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  bool Read(void* buffer, size_t n, size_t* got) override {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    bool ok = true;
    while (done < n) {
      const ssize_t r = ::read(fd_, p + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (r == 0) break;  // the end of the file
      done += static_cast<size_t>(r);
    }
    *got = done;
    return ok;
  }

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

  // Every history entry asks; the conversion (the zone's rules for that
  // instant) is about a fifth of the append's own work, so each thread keeps
  // the last second it converted. (glibc's localtime_r reads the zone once
  // per process anyway; elsewhere a change of zone shows from the next
  // second.)
  CivilTime LocalNow() override {
    thread_local time_t last_second = -1;
    thread_local CivilTime last_fields;
    const time_t now = ::time(nullptr);
    if (now == last_second) return last_fields;
    struct tm fields;
    if (::localtime_r(&now, &fields) == nullptr) return CivilTime();
    last_fields = FromTm(fields);
    last_second = now;
    return last_fields;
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

  std::unique_ptr<ReadableFile> OpenReadable(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    try {
      return std::make_unique<PosixReadableFile>(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }

  bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) override {
    RemoveStaleTemps(path);
    std::string temp;
    const int fd = CreateTemp(path, &temp);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, n);
    if (ok && sync) ok = ::fsync(fd) == 0;
    // Renamed while still open and locked, so no clean-up can take it first.
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    if (::close(fd) != 0) ok = false;
    return ok;
  }

  bool SyncDirectory(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    // A file system that cannot flush a directory at all says EINVAL; there
    // is then nothing more to wait for.
    if (!ok && errno == EINVAL) ok = true;
    ::close(fd);
    return ok;
  }

  // Four system calls an append: open, lseek, write, close. Their entries
  // and exits are most of a short append's cost, so none is spent that it
  // does not need.
  std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) override {
    // O_NOFOLLOW: a link planted at a history's name fails the open. A
    // directory fails it too (no directory opens for writing).
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // The end of the file is its size, which decides the header. A pipe or a
    // terminal has no end and is refused: a write to a pipe nobody reads
    // blocks once it is full. (Of what a user can put there without
    // privilege, only a regular file both opens for writing and has an end.) lseek rather than
    // fstat: a file whose times were read gets a fine-grained time stamp at its next write, which
    // costs that write an inode update through the journal of its own.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      ::close(fd);
      return nullptr;
    }
    try {
      return std::make_unique<PosixAppendableFile>(fd, static_cast<uint64_t>(end));
    } catch (...) {
      ::close(fd);
      throw;
    }
  }

  bool Md5(const void* data, size_t n, uint8_t digest[16]) override {
    return port::Md5(data, n, digest);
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
