// MD5 through OpenSSL's libcrypto (EVP), on POSIX.
#include <openssl/evp.h>

#include <cstring>

#include "port/env.h"

namespace vexa::port {

bool Md5(const void* data, size_t n, uint8_t digest[16]) {
  unsigned int size = 0;
  // EVP_Digest fails when out of memory, and when the configuration allows
  // FIPS algorithms only; the digest is then all zero rather than stale.
  if (EVP_Digest(data, n, digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
    std::memset(digest, 0, 16);
    return false;
  }
  return true;
}

}  // namespace vexa::port
