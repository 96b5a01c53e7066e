// The DLL's load and unload entry point. All setup happens in CreateVexaLogic
// and Initialize, so it does nothing and reports success.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
