// A fresh temporary directory for one test, made the current directory for
// the test's life (the store works relative to the current directory).
#ifndef VEXA_TESTS_SUPPORT_TEMP_DIR_H_
#define VEXA_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace vexa::testing {

class ScopedTempCwd {
 public:
  ScopedTempCwd();
  ~ScopedTempCwd();
  ScopedTempCwd(const ScopedTempCwd&) = delete;
  ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// The whole content of a file as bytes; empty when it does not exist.
std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_TEMP_DIR_H_
