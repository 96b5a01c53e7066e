// Text between the library's GBK bytes and UTF-8, both ways, for every program
// that shows the library's texts (vexa, vexa-dump, and vexa-server's
// administration commands), so that each shows the same bytes alike. The
// library and the server carry GB2312/GBK bytes unchanged; the programs show
// them as UTF-8 and turn what the user types back into GBK.
#ifndef VEXA_TOOLS_TEXT_GBK_TEXT_H_
#define VEXA_TOOLS_TEXT_GBK_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::text {

// GBK bytes to UTF-8. Every byte that does not begin a GBK character (a lone
// lead byte, an invalid pair, 0xFF) is written as the four characters \xNN,
// so nothing is ever dropped, and a backslash as \\, so that an escaped byte
// and a text that merely reads "\xNN" stay apart: the shown text tells the
// bytes exactly. Other ASCII, control bytes included, is copied as is.
// Thread-safe.
std::string GbkToUtf8(std::string_view gbk);

// Bytes meant to be UTF-8 but not checked (a POSIX file name) shown by the
// rules of GbkToUtf8: every valid UTF-8 character kept, every other byte as
// \xNN and a backslash as \\, so a name and a text read alike. Thread-safe.
std::string BytesToShownUtf8(std::string_view bytes);

// UTF-8 to GBK. Returns false, with a sentence in *error, when the text is not
// valid UTF-8, holds a NUL, or holds a character that GBK has no code for.
bool Utf8ToGbk(std::string_view utf8, std::string* gbk, std::string* error);

// The text of a fixed-size record field: its bytes up to the first NUL, or all
// of them when the field has none. Never reads past the field.
std::string_view FieldText(const char* field, size_t size);

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// UTF-8 text made safe to write to a terminal: control characters other than
// line feed and tab are written as \xNN (a peer's escape sequences never reach
// the terminal), and CR LF becomes a plain line feed.
std::string TerminalSafe(std::string_view utf8);

}  // namespace vexa::text

#endif  // VEXA_TOOLS_TEXT_GBK_TEXT_H_
