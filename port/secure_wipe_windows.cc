// SecureWipe through the system's SecureZeroMemory, which no optimiser removes.
#include <windows.h>

#include "port/secure_wipe.h"

namespace vexa::port {

void SecureWipe(void* data, size_t size) noexcept {
  if (size != 0) SecureZeroMemory(data, size);
}

}  // namespace vexa::port
