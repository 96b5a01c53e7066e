// ScopedTempCwd and small file helpers for tests.
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace vexa::testing {

namespace fs = std::filesystem;

ScopedTempCwd::ScopedTempCwd() : previous_(fs::current_path()) {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  for (;;) {
    std::ostringstream name;
    name << "vexa-test-" << seed() << "-" << counter++;
    path_ = fs::temp_directory_path() / name.str();
    if (fs::create_directory(path_)) break;
  }
  fs::current_path(path_);
}

ScopedTempCwd::~ScopedTempCwd() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
  fs::remove_all(path_, ignored);
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vexa::testing
