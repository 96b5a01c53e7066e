// Where the settings come from on POSIX systems: the environment, and the
// file the transport was loaded from (dladdr on a function of its own).
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>

#include "sockhub/settings.h"

namespace sockhub {

std::optional<std::filesystem::path> SettingsPathFromEnvironment() {
  const char* value = std::getenv("SOCKHUB_CONF");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path TransportModulePath() {
  Dl_info info{};
  link_map* map = nullptr;
  // Any function of this library names the object it was loaded from.
  if (dladdr1(reinterpret_cast<void*>(&TransportModulePath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  std::error_code ec;
  // A shared library's entry carries the path the loader opened. The program
  // itself (the transport linked statically) has an empty one, and its
  // argv[0] may be relative or a bare name from PATH: the kernel knows the file.
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
  }
  std::filesystem::path path = std::filesystem::absolute(map->l_name, ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace sockhub
