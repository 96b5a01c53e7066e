// The bounded texts the client puts into wire payloads or takes out of them,
// and the little-endian coding of their integer fields (port/coding.h).
#ifndef VEXA_CLIENT_PAYLOAD_H_
#define VEXA_CLIENT_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "port/coding.h"
#include "wire/messages.h"

namespace vexa::client {

// The fields' sizes and the small payloads' layouts are the wire's
// (wire/messages.h).
using wire::kTextFieldMaxText;
using wire::kTextFieldSize;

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
