// Bounded text copies that never leave half a double-byte character.
#include "store/text.h"

#include <cstring>

namespace vexa::store {

void CopyText(char* dst, size_t field_size, size_t limit, const char* src) {
  if (field_size == 0) return;
  if (limit > field_size) limit = field_size;
  if (limit == 0) limit = 1;
  const size_t max_text = limit - 1;
  size_t keep = 0;
  if (src != nullptr) {
    // Walk whole characters from the start: a trail byte of GBK may itself be
    // 0x81 or above, so only a walk from the start knows which bytes lead.
    size_t i = 0;
    while (src[i] != '\0') {
      const unsigned char lead = static_cast<unsigned char>(src[i]);
      const size_t width = (lead >= 0x81 && src[i + 1] != '\0') ? 2 : 1;
      if (i + width > max_text) break;
      i += width;
    }
    keep = i;
    std::memcpy(dst, src, keep);
  }
  std::memset(dst + keep, 0, field_size - keep);
}

}  // namespace vexa::store
