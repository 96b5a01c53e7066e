// The login block (Account/1's request, LoginData): a u32 user id, a 64-byte
// password field that holds a NUL-terminated password, a u32 client version.
// The one place that lays it out: hosts and tests encode it here, the server
// decodes it here. Header only.
#ifndef VEXA_WIRE_LOGIN_BLOCK_H_
#define VEXA_WIRE_LOGIN_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "port/coding.h"
#include "vexa/packet.h"

namespace vexa::wire {

inline constexpr size_t kLoginSize = 72;
inline constexpr size_t kLoginUserOffset = 0;
inline constexpr size_t kLoginPasswordOffset = 4;
inline constexpr size_t kLoginPasswordSize = 64;
inline constexpr size_t kLoginVersionOffset = 68;
// The longest password the field carries with its terminator.
inline constexpr size_t kLoginMaxPassword = kLoginPasswordSize - 1;
// The version the programs of this tree send; the server logs it and checks
// nothing.
inline constexpr uint32_t kClientVersion = 1;

static_assert(sizeof(LoginData) == kLoginSize, "LoginData is the login block");
static_assert(kLoginVersionOffset == kLoginPasswordOffset + kLoginPasswordSize,
              "the version follows the password field");
static_assert(kLoginVersionOffset + 4 == kLoginSize, "the version ends the block");

// The block for `user` and `password`: the password's first 63 bytes at most,
// so that the field always holds its terminator, and zeros after it. The
// block holds the password: the caller wipes it when done.
inline LoginData EncodeLogin(uint32_t user, std::string_view password,
                             uint32_t version = kClientVersion) {
  LoginData login;
  std::memset(&login, 0, sizeof(login));
  port::EncodeFixed32(login.bytes + kLoginUserOffset, user);
  const size_t n = password.size() < kLoginMaxPassword ? password.size() : kLoginMaxPassword;
  if (n != 0) std::memcpy(login.bytes + kLoginPasswordOffset, password.data(), n);
  port::EncodeFixed32(login.bytes + kLoginVersionOffset, version);
  return login;
}

// The fields of a received login block. `password` points into the block.
struct LoginFields {
  uint32_t user = 0;
  std::string_view password;  // up to its terminator
  uint32_t version = 0;
};

// Reads a block of exactly kLoginSize bytes at `block`. False when the
// password field holds no NUL: such a block is malformed, and its password
// is left empty (the user and version are read all the same, for the
// refusal and the log).
inline bool DecodeLogin(const uint8_t* block, LoginFields* fields) {
  fields->user = port::DecodeFixed32(block + kLoginUserOffset);
  fields->version = port::DecodeFixed32(block + kLoginVersionOffset);
  const uint8_t* password = block + kLoginPasswordOffset;
  const void* nul = std::memchr(password, '\0', kLoginPasswordSize);
  if (nul == nullptr) {
    fields->password = std::string_view();
    return false;
  }
  fields->password =
      std::string_view(reinterpret_cast<const char*>(password),
                       static_cast<size_t>(static_cast<const uint8_t*>(nul) - password));
  return true;
}

}  // namespace vexa::wire

#endif  // VEXA_WIRE_LOGIN_BLOCK_H_
