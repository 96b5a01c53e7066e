// One GBK character at a time through iconv.
#include <iconv.h>

#include "tools/text/gbk_codec.h"

namespace vexa::text {

namespace {

const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

// Converts the whole of in; false (and the descriptor reset) when iconv stops
// short, so that a failed character leaves no state behind.
bool ConvertAll(void* descriptor, const char* in, size_t size, std::string* out) {
  iconv_t cd = static_cast<iconv_t>(descriptor);
  if (cd == kNone) return false;
  char buffer[16];
  char* in_ptr = const_cast<char*>(in);
  size_t in_left = size;
  char* out_ptr = buffer;
  size_t out_left = sizeof(buffer);
  const size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  if (result == static_cast<size_t>(-1) || in_left != 0) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  out->append(buffer, static_cast<size_t>(out_ptr - buffer));
  return true;
}

}  // namespace

GbkCodec::GbkCodec() : to_utf8_(iconv_open("UTF-8", "GBK")), to_gbk_(iconv_open("GBK", "UTF-8")) {}

GbkCodec::~GbkCodec() {
  if (static_cast<iconv_t>(to_utf8_) != kNone) iconv_close(static_cast<iconv_t>(to_utf8_));
  if (static_cast<iconv_t>(to_gbk_) != kNone) iconv_close(static_cast<iconv_t>(to_gbk_));
}

bool GbkCodec::Decode(const char* seq, size_t size, std::string* utf8) {
  return ConvertAll(to_utf8_, seq, size, utf8);
}

bool GbkCodec::Encode(char32_t code_point, std::string* gbk) {
  std::string utf8;
  AppendUtf8(code_point, &utf8);
  return ConvertAll(to_gbk_, utf8.data(), utf8.size(), gbk);
}

}  // namespace vexa::text
