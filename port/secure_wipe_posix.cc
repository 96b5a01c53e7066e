// SecureWipe through libcrypto, whose cleanse no optimiser removes.
#include <openssl/crypto.h>

#include "port/secure_wipe.h"

namespace vexa::port {

void SecureWipe(void* data, size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace vexa::port
