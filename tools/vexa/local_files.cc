// Looking at the account files below "Vexa" without opening them.
#include "tools/vexa/local_files.h"

#include <filesystem>
#include <system_error>

#include "vexa/vexa.h"

namespace vexa::cli {

namespace fs = std::filesystem;

std::set<std::string> CompleteAccountDirs() {
  std::set<std::string> complete;
  std::error_code ec;
  for (fs::directory_iterator it("Vexa", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    std::error_code size_ec;
    const auto profile = fs::file_size(dir / "myinfo.vx", size_ec);
    if (size_ec || profile < sizeof(ProfileInfo)) continue;
    if (!fs::is_regular_file(dir / "userinfo.vx", size_ec) ||
        !fs::is_regular_file(dir / "subgroupinfo.vx", size_ec)) {
      continue;
    }
    complete.insert(dir.filename().string());
  }
  return complete;
}

std::string DirName(const std::string& user_dir) {
  const size_t slash = user_dir.find_last_of("/\\");
  return slash == std::string::npos ? user_dir : user_dir.substr(slash + 1);
}

}  // namespace vexa::cli
