// The Env of Windows: kernel32 for directories, clocks and files.
#include "port/calendar_fields.h"
#include "port/env.h"

#include <windows.h>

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

class WindowsAppendableFile final : public AppendableFile {
 public:
  explicit WindowsAppendableFile(HANDLE file) : file_(file) {}
  ~WindowsAppendableFile() override { ::CloseHandle(file_); }

  bool Size(uint64_t* size) override {
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(file_, &value)) return false;
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
  }

  bool Append(const void* data, size_t n) override { return WriteAll(file_, data, n); }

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

  bool ReadFile(const std::string& path, std::string* contents) override {
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Straight into the string, sized from the file; the loop still reads to
    // the end, should the file have grown meanwhile.
    LARGE_INTEGER length;
    size_t capacity = 4096;
    if (::GetFileSizeEx(file, &length) && length.QuadPart > 0) {
      capacity = static_cast<size_t>(length.QuadPart) + 1;
    }
    contents->resize(capacity);
    size_t size = 0;
    bool ok = true;
    for (;;) {
      if (size == contents->size()) contents->resize(contents->size() * 2);
      const size_t room = contents->size() - size;
      const DWORD chunk = room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room);
      DWORD got = 0;
      if (!::ReadFile(file, contents->data() + size, chunk, &got, nullptr)) {
        ok = false;
        break;
      }
      if (got == 0) break;
      size += got;
    }
    ::CloseHandle(file);
    contents->resize(ok ? size : 0);
    return ok;
  }

  bool ReplaceFileContents(const std::string& path, const void* data, size_t n,
                           bool sync) override {
    const std::string temp = path + kReplaceTempSuffix;
    // CREATE_ALWAYS: a temporary file left by a crash is simply overwritten.
    const HANDLE file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, data, n);
    if (ok && sync) ok = ::FlushFileBuffers(file) != 0;
    if (!::CloseHandle(file)) ok = false;
    if (ok) {
      const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0);
      ok = ::MoveFileExA(temp.c_str(), path.c_str(), flags) != 0;
    }
    if (!ok) {
      ::DeleteFileA(temp.c_str());
      return false;
    }
    return true;
  }

  std::unique_ptr<AppendableFile> OpenAppendable(const std::string& path) override {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    const HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsAppendableFile>(file);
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
