// Which files below a directory this process holds open, asked of the system
// rather than of the code under test: on Linux the descriptors listed in
// /proc/self/fd, on Windows every file below the directory that refuses an
// open which shares nothing (a sharing violation: a handle is open on it).
// For tests that the library leaves no file open once a call returns.
#ifndef VEXA_TESTS_SUPPORT_OPEN_FILES_H_
#define VEXA_TESTS_SUPPORT_OPEN_FILES_H_

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vexa::testing {

// The files below dir (at any depth) that are open now, by path. Empty also
// when dir does not exist.
inline std::vector<std::string> OpenFilesBelow(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> open;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return open;
#if defined(__linux__)
  const std::string prefix = root.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;  // the listing's own descriptor, closed meanwhile
    const std::string name = target.string();
    if (name.compare(0, prefix.size(), prefix) == 0) open.push_back(name);
  }
#elif defined(_WIN32)
  if (!fs::is_directory(root, ec)) return open;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().string();
    const HANDLE file = ::CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
    } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
      open.push_back(name);
    }
  }
#endif
  return open;
}

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_OPEN_FILES_H_
