// The one header a host includes: every record, block and interface, the
// names of the codes the callbacks carry, and the library's single export.
#ifndef VEXA_VEXA_H_
#define VEXA_VEXA_H_

#include "vexa/client.h"
#include "vexa/codes.h"
#include "vexa/logic_manager.h"
#include "vexa/packet.h"
#include "vexa/platform.h"
#include "vexa/records.h"

#if defined(VEXA_BUILDING_LIBRARY) && !defined(_WIN32)
#define VEXA_EXPORT __attribute__((visibility("default")))
#else
// On Windows the export is named by the library's .def file.
#define VEXA_EXPORT
#endif

extern "C" {

// Creates the client and its store (and the "Vexa" data directory in the
// current directory). Returns null when the client cannot be allocated.
// Call it once; the client lives until the process ends.
VEXA_EXPORT IVexaClient* VEXA_CALL CreateVexaLogic(void);

// The export's type, for hosts that load the library at run time.
typedef IVexaClient*(VEXA_CALL* CreateVexaLogicFn)(void);

}  // extern "C"

#endif  // VEXA_VEXA_H_
