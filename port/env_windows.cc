// The Env of Windows: kernel32 for directories, clocks and files.
#include "port/calendar_fields.h"
#include "port/env.h"

#include <windows.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

namespace vexa::port {

namespace {

bool WriteAll(HANDLE file, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

// Closes a search handle when the scope ends, also when an allocation in
// between throws.
class ScopedFind {
 public:
  explicit ScopedFind(HANDLE search) : search_(search) {}
  ~ScopedFind() {
    if (search_ != INVALID_HANDLE_VALUE) ::FindClose(search_);
  }
  ScopedFind(const ScopedFind&) = delete;
  ScopedFind& operator=(const ScopedFind&) = delete;
  HANDLE get() const { return search_; }

 private:
  const HANDLE search_;
};

// A replace that meets another program's handle on the file (a virus
// scanner, a backup or sync tool, an indexer opens files without delete
// sharing) fails with one of these while that handle is open.
bool IsTransientSharingError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// How often, and how long, a replace waits for such a handle to go: 10 more
// tries, 25 ms more before each, about 1.4 s in all, as careful embedded
// databases on Windows do before they give up.
constexpr int kReplaceRetries = 10;
constexpr DWORD kReplaceRetryStepMs = 25;

bool MoveReplacing(const std::string& from, const std::string& to, bool sync) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0);
  for (int retry = 0;; ++retry) {
    if (::MoveFileExA(from.c_str(), to.c_str(), flags)) return true;
    if (retry == kReplaceRetries || !IsTransientSharingError(::GetLastError())) return false;
    // A directory at the target refuses for good, with the same error.
    const DWORD attributes = ::GetFileAttributesA(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
    ::Sleep(kReplaceRetryStepMs * static_cast<DWORD>(retry + 1));
  }
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the temporary files of path that interrupted saves left behind. A
// running save holds its temporary file open without delete sharing, so only
// files no save has open can be deleted; a deletion that fails is such a file.
void RemoveStaleTemps(const std::string& path) {
  const std::string dir = Env::DirectoryOf(path);
  const std::string file_name = FileNameOf(path);
  WIN32_FIND_DATAA found;
  const ScopedFind search(::FindFirstFileA((path + kReplaceTempSuffix + "*").c_str(), &found));
  if (search.get() == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!IsReplaceTempName(file_name, found.cFileName)) continue;
    // A reparse point with such a name is deleted itself, never its target.
    ::DeleteFileA((dir + "\\" + found.cFileName).c_str());
  } while (::FindNextFileA(search.get(), &found));
}

// Creates path's temporary file exclusively (CREATE_NEW fails on any existing
// name, a reparse point included) under a name of this process and call,
// shared with no one until it is closed. INVALID_HANDLE_VALUE on failure.
HANDLE CreateTemp(const std::string& path, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  const std::string stem =
      path + kReplaceTempSuffix + "." + std::to_string(::GetCurrentProcessId()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = stem + std::to_string(counter++);
    const HANDLE file =
        ::CreateFileA(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

class WindowsAppendableFile final : public AppendableFile {
 public:
  // size: the file's size when it was opened.
  WindowsAppendableFile(HANDLE file, uint64_t size) : file_(file), size_(size) {}
  ~WindowsAppendableFile() override { ::CloseHandle(file_); }

  bool Size(uint64_t* size) override {
    *size = size_;
    return true;
  }

  bool Append(const void* data, size_t n) override { return WriteAll(file_, data, n); }

 private:
  const HANDLE file_;
  const uint64_t size_;
};

class WindowsReadableFile final : public ReadableFile {
 public:
  explicit WindowsReadableFile(HANDLE file) : file_(file) {}
  ~WindowsReadableFile() override { ::CloseHandle(file_); }

  bool Size(uint64_t* size) override {
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(file_, &value)) return false;
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
  }

  bool Read(void* buffer, size_t n, size_t* got) override {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    bool ok = true;
    while (done < n) {
      const size_t room = n - done;
      const DWORD chunk = room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room);
      DWORD r = 0;
      if (!::ReadFile(file_, p + done, chunk, &r, nullptr)) {
        ok = false;
        break;
      }
      if (r == 0) break;  // the end of the file
      done += r;
    }
    *got = done;
    return ok;
  }

 private:
  const HANDLE file_;
};

class WindowsEnv final : public Env {
 public:
  bool CreateDir(const std::string& path) override {
    if (::CreateDirectoryA(path.c_str(), nullptr)) return true;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool GetCurrentDir(std::string* path) override {
    // Asked with 0, the call returns the size needed, terminator included.
    const DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
    if (needed == 0) return false;
    std::vector<char> buffer(needed + 1);
    const DWORD got = ::GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (got == 0 || got >= buffer.size()) return false;
    path->assign(buffer.data(), got);
    return true;
  }

  CivilTime LocalNow() override {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    CivilTime out;
    out.year = now.wYear;
    out.month = now.wMonth;
    out.day = now.wDay;
    out.hour = now.wHour;
    out.minute = now.wMinute;
    out.second = now.wSecond;
    return out;
  }

  int64_t UtcNowSeconds() override { return static_cast<int64_t>(::_time64(nullptr)); }

  bool FileExists(const std::string& path) override {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool GetFileSize(const std::string& path, uint64_t* size) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
  }

  std::unique_ptr<ReadableFile> OpenReadable(const std::string& path) override {
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    try {
      return std::make_unique<WindowsReadableFile>(file);
    } catch (...) {
      ::CloseHandle(file);
      throw;
    }
  }

  bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) override {
    RemoveStaleTemps(path);
    std::string temp;
    const HANDLE file = CreateTemp(path, &temp);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, data, n);
    if (ok && sync) ok = ::FlushFileBuffers(file) != 0;
    if (!::CloseHandle(file)) ok = false;
    // MoveFileExA replaces a reparse point at path itself, never its target.
    if (ok) ok = MoveReplacing(temp, path, sync);
    if (!ok) ::DeleteFileA(temp.c_str());
    return ok;
  }

  // MOVEFILE_WRITE_THROUGH has flushed the rename already.
  bool SyncDirectory(const std::string&) override { return true; }

  std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) override {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    // The reparse point itself is opened, never followed, and then refused: a
    // link planted at a history's name receives nothing. Shared for deletion
    // too, so a user who deletes or moves the file during an append is not
    // refused. The handle lives for one append only: a handle that may write
    // makes every reader that does not share writing fail, and a file
    // deleted while it is open keeps its name until it is closed.
    const HANDLE file =
        ::CreateFileA(path.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(file);
      return nullptr;
    }
    try {
      // The size as the handle found it, which the look at its attributes
      // read already.
      const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
      return std::make_unique<WindowsAppendableFile>(file, size);
    } catch (...) {
      ::CloseHandle(file);
      throw;
    }
  }

  bool Md5(const void* data, size_t n, uint8_t digest[16]) override {
    return port::Md5(data, n, digest);
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new WindowsEnv;
  return env;
}

bool UtcCalendar(int64_t seconds, CivilTime* out) {
  if (seconds < 0 || seconds > kLastCalendarSecond) return false;
  const __time64_t t = seconds;
  struct tm fields;
  if (::_gmtime64_s(&fields, &t) != 0) return false;
  *out = FromTm(fields);
  return true;
}

}  // namespace vexa::port
