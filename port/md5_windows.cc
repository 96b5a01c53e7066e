// MD5 through the Windows crypto API (advapi32).
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstring>

#include "port/env.h"

namespace vexa::port {

// Hashes one buffer through a provider and hash object opened for this call alone and released on
// each path that opened them.
bool Md5(const void* data, size_t n, uint8_t digest[16]) {
  // Cleared first, so a failure below leaves zeros; the digest is copied in only once all 16 bytes
  // have arrived.
  std::memset(digest, 0, 16);
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return false;
  }
  bool ok = false;
  HCRYPTHASH hash = 0;
  if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
    DWORD size = 16;
    if (CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(n), 0)) {
      BYTE out[16];
      if (CryptGetHashParam(hash, HP_HASHVAL, out, &size, 0) && size == 16) {
        std::memcpy(digest, out, 16);
        ok = true;
      }
    }
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(provider, 0);
  return ok;
}

}  // namespace vexa::port
