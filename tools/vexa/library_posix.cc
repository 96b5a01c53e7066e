// dlopen and dlsym. A bare name is looked for by the vexa program's own path
// first, beside it (the build tree) and then in the library folder of its
// installed prefix (bin/../lib), because the run path of an executable is not
// always what dlopen consults (sanitizer run times being one case); then the
// system's way.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "tools/vexa/library.h"

namespace vexa::cli {

namespace {

std::string NearProgram(const std::string& name) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::string();
  std::string dir(self, static_cast<size_t>(n));
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  dir.resize(slash + 1);
  for (const std::string& path : {dir + name, dir + VEXA_LIBDIR_FROM_BINDIR "/" + name}) {
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return std::string();
}

}  // namespace

const char* DefaultLibraryName() {
  return VEXA_LIBRARY_FILE;
}

CreateVexaLogicFn LoadVexaLibrary(const std::string& path_or_name, std::string* error) {
  std::string path = path_or_name;
  if (path.find('/') == std::string::npos) {
    if (std::string found = NearProgram(path); !found.empty()) path = found;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load the messenger library " + path_or_name + ": " + (why ? why : "?");
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, "CreateVexaLogic");
  if (symbol == nullptr) {
    *error = path + " has no export CreateVexaLogic: is it the messenger library?";
    return nullptr;
  }
  return reinterpret_cast<CreateVexaLogicFn>(symbol);
}

SockhubLastFailureFn FindTransportFailureReport() {
  // Already loaded as the library's dependency; not loaded again here.
  void* handle = ::dlopen(VEXA_TRANSPORT_FILE, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<SockhubLastFailureFn>(::dlsym(handle, SOCKHUB_LAST_FAILURE_NAME));
}

}  // namespace vexa::cli
