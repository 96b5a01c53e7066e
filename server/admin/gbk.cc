// iconv both ways; a conversion descriptor per call (administration only).
#include "server/admin/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace vexa::server {
namespace {

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts until the input is used up (true) or a byte sequence does not
  // convert (false, with *in at it).
  bool Convert(const char** in, size_t* in_left, std::string* out) {
    char buffer[256];
    while (*in_left > 0) {
      char* at = buffer;
      size_t room = sizeof(buffer);
      char* source = const_cast<char*>(*in);
      const size_t rc = iconv(cd_, &source, in_left, &at, &room);
      *in = source;
      out->append(buffer, static_cast<size_t>(at - buffer));
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

bool Utf8ToGbk(std::string_view utf8, std::string* out) {
  Converter converter("GBK", "UTF-8");
  if (!converter.ok()) return false;
  out->clear();
  const char* in = utf8.data();
  size_t left = utf8.size();
  return converter.Convert(&in, &left, out);
}

std::string GbkToUtf8ForDisplay(std::string_view gbk) {
  std::string out;
  Converter converter("UTF-8", "GBK");
  const char* in = gbk.data();
  size_t left = gbk.size();
  while (left > 0) {
    if (converter.ok() && converter.Convert(&in, &left, &out)) break;
    // One byte that does not convert: shown, then past it.
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(*in));
    out += escaped;
    ++in;
    --left;
  }
  return out;
}

}  // namespace vexa::server
