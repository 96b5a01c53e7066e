// GBK (and so GB2312) byte strings shown as UTF-8, through iconv.
#ifndef VEXA_TOOLS_VEXA_DUMP_GBK_TEXT_H_
#define VEXA_TOOLS_VEXA_DUMP_GBK_TEXT_H_

#include <string>
#include <string_view>

namespace vexa::dump {

// Every character of bytes converted to UTF-8. A byte that is no GBK
// character, or the lead byte of a cut one, is written as \xNN and a backslash
// as \\, so the result tells converted text and escaped bytes apart. Control
// characters pass unchanged. Thread-safe.
std::string GbkToUtf8(std::string_view bytes);

}  // namespace vexa::dump

#endif  // VEXA_TOOLS_VEXA_DUMP_GBK_TEXT_H_
