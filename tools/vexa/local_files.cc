// Looking at the account files below "Vexa" without opening them.
#include "tools/vexa/local_files.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "vexa/vexa.h"

namespace vexa::cli {

namespace fs = std::filesystem;

std::map<std::string, uint32_t> CompleteAccountDirs() {
  std::map<std::string, uint32_t> complete;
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
    VersionInfo version;
    std::memset(&version, 0, sizeof(version));
    std::ifstream in(dir / "version.vx", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&version), sizeof(version))) version.dataVersion = 0;
    complete.emplace(dir.filename().string(), version.dataVersion);
  }
  return complete;
}

std::string DirName(const std::string& user_dir) {
  const size_t slash = user_dir.find_last_of("/\\");
  return slash == std::string::npos ? user_dir : user_dir.substr(slash + 1);
}

}  // namespace vexa::cli
