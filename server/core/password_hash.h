// Password hashing: PBKDF2-HMAC-SHA256 from OpenSSL's libcrypto with a random
// 16-byte salt, compared in constant time. The iteration count is stored with
// the hash, so it can be raised for new passwords without breaking old ones.
// Slow on purpose (tens of milliseconds): the server runs it off its I/O
// threads.
#ifndef VEXA_SERVER_CORE_PASSWORD_HASH_H_
#define VEXA_SERVER_CORE_PASSWORD_HASH_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "server/storage/storage.h"

namespace vexa::server {

// What new passwords get; no fewer are accepted for a stored password.
inline constexpr uint32_t kPasswordIterations = 100000;
// The longest password a login block can carry (64 bytes with the NUL).
inline constexpr size_t kMaxPasswordLength = 63;

// PBKDF2-HMAC-SHA256 of `password` over `salt` with `iterations` rounds,
// filling all of `out`. False (and `out` unspecified) when `iterations` is 0
// or above INT32_MAX, a length does not fit OpenSSL's int, or OpenSSL fails.
// What HashPassword and VerifyPassword compute, for any salt and length.
bool DerivePasswordKey(std::string_view password, std::span<const uint8_t> salt,
                       uint32_t iterations, std::span<uint8_t> out);

// Hashes with a fresh salt. Throws std::runtime_error when OpenSSL fails
// (no random source).
PasswordRecord HashPassword(std::string_view password, uint32_t iterations = kPasswordIterations);

// True when `password` hashes to `record`. A record with no iterations (or a
// failure inside OpenSSL) never matches.
bool VerifyPassword(std::string_view password, const PasswordRecord& record);

// A record that no password matches, hashed like a real one, for unknown
// users: checking against it costs the same time as a real check, so the time
// of a refusal does not tell whether the user exists.
const PasswordRecord& DecoyPassword();

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_PASSWORD_HASH_H_
