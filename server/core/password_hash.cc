// PBKDF2-HMAC-SHA256 through OpenSSL, and the constant-time comparison.
#include "server/core/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vexa::server {

bool DerivePasswordKey(std::string_view password, std::span<const uint8_t> salt,
                       uint32_t iterations, std::span<uint8_t> out) {
  constexpr size_t kIntMax = static_cast<size_t>(INT32_MAX);
  if (iterations == 0 || iterations > static_cast<uint32_t>(INT32_MAX) ||
      password.size() > kIntMax || salt.size() > kIntMax || out.size() > kIntMax) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

PasswordRecord HashPassword(std::string_view password, uint32_t iterations) {
  PasswordRecord record;
  record.iterations = iterations;
  if (RAND_bytes(record.salt.data(), static_cast<int>(record.salt.size())) != 1) {
    throw std::runtime_error("no random bytes for a password salt");
  }
  if (!DerivePasswordKey(password, record.salt, iterations, record.hash)) {
    throw std::runtime_error("password hashing failed");
  }
  return record;
}

bool VerifyPassword(std::string_view password, const PasswordRecord& record) {
  std::array<uint8_t, 32> derived{};
  const bool derived_ok = DerivePasswordKey(password, record.salt, record.iterations, derived);
  const bool same = CRYPTO_memcmp(derived.data(), record.hash.data(), derived.size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return derived_ok && same;
}

const PasswordRecord& DecoyPassword() {
  // Random salt and hash: no password derives this hash.
  static const PasswordRecord decoy = [] {
    PasswordRecord record;
    record.iterations = kPasswordIterations;
    RAND_bytes(record.salt.data(), static_cast<int>(record.salt.size()));
    RAND_bytes(record.hash.data(), static_cast<int>(record.hash.size()));
    return record;
  }();
  return decoy;
}

}  // namespace vexa::server
