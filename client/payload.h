// Little-endian fields of the wire payloads, and the bounded texts the client
// puts into them or takes out of them.
#ifndef VEXA_CLIENT_PAYLOAD_H_
#define VEXA_CLIENT_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexa::client {

// A text field on the wire is 32 bytes and carries at most 30 bytes of text,
// so its last two bytes are always zero.
inline constexpr size_t kTextFieldSize = 32;
inline constexpr size_t kTextFieldMaxText = 30;

inline void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

inline void PutI32(uint8_t* at, int32_t value) {
  PutU32(at, static_cast<uint32_t>(value));
}

inline uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

inline int32_t GetI32(const uint8_t* at) {
  return static_cast<int32_t>(GetU32(at));
}

// The length of a host's text when it fits a text field; false for a null
// text or one of more than 30 bytes. Reads at most 31 bytes, so a text without
// a terminator near its start is never walked to its end.
inline bool FieldTextLength(const char* text, size_t* length) {
  if (text == nullptr) return false;
  for (size_t i = 0; i <= kTextFieldMaxText; ++i) {
    if (text[i] == '\0') {
      *length = i;
      return true;
    }
  }
  return false;
}

// Writes a text of `length` bytes (at most 30, see FieldTextLength) into the
// 32-byte field at `at`, zero-filling the rest of the field.
inline void PutTextField(uint8_t* at, const char* text, size_t length) {
  std::memcpy(at, text, length);
  std::memset(at + length, 0, kTextFieldSize - length);
}

// A NUL-terminated view of a text that lies in `size` bytes at `text` and may
// lack its terminator there: the bytes up to the first NUL, or all `size`
// bytes. Points into the bytes themselves when they hold a terminator, so the
// usual case copies nothing; otherwise into `spare`, which must outlive the
// result's use.
inline const char* BoundedText(const uint8_t* text, size_t size, std::string* spare) {
  if (size != 0 && std::memchr(text, '\0', size) != nullptr) {
    return reinterpret_cast<const char*>(text);
  }
  spare->assign(reinterpret_cast<const char*>(text), size);
  return spare->c_str();
}

}  // namespace vexa::client

#endif  // VEXA_CLIENT_PAYLOAD_H_
