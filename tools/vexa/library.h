// Loading the messenger library at run time, as any host does: by name, then
// its one export, CreateVexaLogic (library_posix.cc, library_windows.cc).
#ifndef VEXA_TOOLS_VEXA_LIBRARY_H_
#define VEXA_TOOLS_VEXA_LIBRARY_H_

#include <string>

#include "sockhub/failure.h"
#include "vexa/vexa.h"

namespace vexa::cli {

// The library's file name on this platform ("libvexalogic.so.1", "vexalogic.dll").
const char* DefaultLibraryName();

// Loads the library (a path, or a name looked up beside vexa, then in the lib
// folder of the prefix vexa is installed in, then the system's way) and
// returns its export; null with a sentence in *error. The library stays
// loaded until the process ends.
CreateVexaLogicFn LoadVexaLibrary(const std::string& path_or_name, std::string* error);

// The transport's report of why a connection failed (sockhub/failure.h), from
// the transport the library loaded; null when that transport has none. Call
// after LoadVexaLibrary.
SockhubLastFailureFn FindTransportFailureReport();

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_LIBRARY_H_
