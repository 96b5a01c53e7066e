// Text conversion between the terminal's UTF-8 and the GBK that clients
// carry, through iconv.
#ifndef VEXA_SERVER_ADMIN_GBK_H_
#define VEXA_SERVER_ADMIN_GBK_H_

#include <string>
#include <string_view>

namespace vexa::server {

// False (and `out` unspecified) when the text is not valid UTF-8 or has a
// character that GBK lacks.
bool Utf8ToGbk(std::string_view utf8, std::string* out);

// For display: GBK bytes as UTF-8, every byte that does not convert shown as
// \xNN, so nothing is dropped silently.
std::string GbkToUtf8ForDisplay(std::string_view gbk);

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_GBK_H_
