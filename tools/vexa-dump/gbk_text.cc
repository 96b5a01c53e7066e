// GBK to UTF-8 one character at a time, so that one bad byte costs only itself.
#include "tools/vexa-dump/gbk_text.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>

namespace vexa::dump {

namespace {

void AppendEscaped(unsigned char byte, std::string* out) {
  char hex[5];
  std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
  out->append(hex);
}

// One converter per thread: iconv keeps state between calls.
class Converter {
 public:
  Converter() : cd_(iconv_open("UTF-8", "GBK")) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts the n bytes at p, all of them; false if they are no whole text.
  bool One(const char* p, size_t n, std::string* out) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    char buffer[8];
    char* in = const_cast<char*>(p);
    char* to = buffer;
    size_t in_left = n, out_left = sizeof(buffer);
    const size_t done = iconv(cd_, &in, &in_left, &to, &out_left);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // no state survives a failure
    if (done == static_cast<size_t>(-1) || in_left != 0) return false;
    out->append(buffer, to - buffer);
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string GbkToUtf8(std::string_view bytes) {
  thread_local Converter converter;
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (converter.One(bytes.data() + i, 1, &out)) {
      ++i;  // a character of one byte, as some code pages have above 0x7F
    } else if (i + 1 < bytes.size() && converter.One(bytes.data() + i, 2, &out)) {
      i += 2;
    } else {
      AppendEscaped(c, &out);
      ++i;
    }
  }
  return out;
}

}  // namespace vexa::dump
