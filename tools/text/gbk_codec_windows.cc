// One GBK character at a time through the system's code page 936.
#include <windows.h>

#include "tools/text/gbk_codec.h"

namespace vexa::text {

namespace {

constexpr UINT kCodePageGbk = 936;

}  // namespace

GbkCodec::GbkCodec() = default;
GbkCodec::~GbkCodec() = default;

bool GbkCodec::Decode(const char* seq, size_t size, std::string* utf8) {
  wchar_t wide[4];
  const int n =
      MultiByteToWideChar(kCodePageGbk, MB_ERR_INVALID_CHARS, seq, static_cast<int>(size), wide, 4);
  // Exactly one character: a pair read as two characters is not a pair.
  if (n != 1 || (wide[0] >= 0xD800 && wide[0] <= 0xDFFF)) return false;
  AppendUtf8(static_cast<char32_t>(wide[0]), utf8);
  return true;
}

bool GbkCodec::Encode(char32_t code_point, std::string* gbk) {
  wchar_t wide[2];
  int length = 1;
  if (code_point >= 0x10000) {
    const char32_t v = code_point - 0x10000;
    wide[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    wide[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    length = 2;
  } else {
    wide[0] = static_cast<wchar_t>(code_point);
  }
  char buffer[8];
  BOOL used_default = FALSE;
  const int n = WideCharToMultiByte(kCodePageGbk, WC_NO_BEST_FIT_CHARS, wide, length, buffer,
                                    sizeof(buffer), nullptr, &used_default);
  if (n <= 0 || used_default) return false;
  gbk->append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace vexa::text
