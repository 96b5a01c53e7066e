// SOCKHUB_CONF for test programs.
#include "tests/sockhub/transport_settings.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace sockhub::testing {

namespace {

void SetEnvironment(const char* value) {
#if defined(_WIN32)
  _putenv_s("SOCKHUB_CONF", value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv("SOCKHUB_CONF", value, 1);
  } else {
    unsetenv("SOCKHUB_CONF");
  }
#endif
}

std::vector<std::filesystem::path>& Written() {
  static auto* written = new std::vector<std::filesystem::path>;
  return *written;
}

}  // namespace

std::filesystem::path UseTransportSettings(const std::string& text) {
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& path : Written()) std::filesystem::remove(path, ignored);
    });
    return true;
  }();
  (void)cleanup;
  std::random_device seed;
  const auto path =
      std::filesystem::temp_directory_path() / ("sockhub-test-" + std::to_string(seed()) + ".conf");
  std::ofstream(path, std::ios::binary) << text;
  Written().push_back(path);
  SetEnvironment(path.string().c_str());
  return path;
}

void ForgetTransportSettings() {
  SetEnvironment(nullptr);
}

std::string TrustLine(const std::filesystem::path& authority) {
  const std::u8string utf8 = authority.u8string();
  return "ca_file = " + std::string(utf8.begin(), utf8.end()) + "\n";
}

}  // namespace sockhub::testing
