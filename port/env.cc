// What every Env shares: the directory of a path and the names of a replace's
// temporary files.
#include "port/env.h"

namespace vexa::port {

std::string Env::DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

bool IsReplaceTempName(const std::string& file_name, const std::string& name) {
  constexpr size_t kSuffixLength = sizeof(kReplaceTempSuffix) - 1;
  const size_t stem = file_name.size() + kSuffixLength;
  if (name.size() < stem || name.compare(0, file_name.size(), file_name) != 0 ||
      name.compare(file_name.size(), kSuffixLength, kReplaceTempSuffix) != 0) {
    return false;
  }
  return name.size() == stem || name[stem] == '.';
}

}  // namespace vexa::port
