// LoadLibrary and GetProcAddress. A bare name is found beside vexa.exe first
// (the system's search order), which is where the DLLs are installed.
#include <windows.h>

#include "tools/vexa/library.h"

namespace vexa::cli {

const char* DefaultLibraryName() {
  return VEXA_LIBRARY_FILE;
}

CreateVexaLogicFn LoadVexaLibrary(const std::string& path_or_name, std::string* error) {
  HMODULE module = LoadLibraryA(path_or_name.c_str());
  if (module == nullptr) {
    *error = "cannot load the messenger library " + path_or_name + " (Windows error " +
             std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(module, "CreateVexaLogic");
  if (symbol == nullptr) {
    *error = path_or_name + " has no export CreateVexaLogic: is it the messenger library?";
    return nullptr;
  }
  return reinterpret_cast<CreateVexaLogicFn>(reinterpret_cast<void*>(symbol));
}

SockhubLastFailureFn FindTransportFailureReport() {
  // Already loaded as the library's dependency.
  HMODULE module = GetModuleHandleA(VEXA_TRANSPORT_FILE);
  if (module == nullptr) return nullptr;
  FARPROC symbol = GetProcAddress(module, SOCKHUB_LAST_FAILURE_NAME);
  return reinterpret_cast<SockhubLastFailureFn>(reinterpret_cast<void*>(symbol));
}

}  // namespace vexa::cli
