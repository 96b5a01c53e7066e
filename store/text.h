// Bounded copies of NUL-terminated GB2312/GBK texts into fixed-size fields.
#ifndef VEXA_STORE_TEXT_H_
#define VEXA_STORE_TEXT_H_

#include <cstddef>

namespace vexa::store {

// Copies src into the field dst of field_size bytes: at most limit - 1 bytes of
// text and a terminator (limit <= field_size), then zeros to the end of the
// field. A text too long for the limit is cut at a character boundary: a lead
// byte (0x81 and above) and the byte after it are one character, and a cut
// never keeps the lead byte without its second byte. Null src copies as "".
void CopyText(char* dst, size_t field_size, size_t limit, const char* src);

}  // namespace vexa::store

#endif  // VEXA_STORE_TEXT_H_
