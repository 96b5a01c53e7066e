// What the fronts of both kinds share: the authority's file.
#include <cstdlib>
#include <fstream>
#include <random>

#include "tests/sockhub/tls_fronts.h"

namespace sockhub::testing {

const std::filesystem::path& TlsFronts::authority_file() {
  if (authority_file_.empty()) {
    std::random_device seed;
    const auto path = std::filesystem::temp_directory_path() /
                      ("sockhub-test-authority-" + std::to_string(seed()) + ".pem");
    std::ofstream(path, std::ios::binary) << authority_pem();
    authority_file_ = path;
    // Gone with the process that wrote it.
    static std::filesystem::path* written = new std::filesystem::path(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(*written, ignored);
    });
  }
  return authority_file_;
}

}  // namespace sockhub::testing
