// A chat history as a page of its own, for reading in a browser: UTF-8, a
// title and a heading naming the peer, type of a readable size, and every
// entry of the library's history file as text. The library's file keeps its
// bytes as written (GBK, the format other hosts read); this page is made from
// it by the tools and may be written anywhere.
#ifndef VEXA_TOOLS_TEXT_HISTORY_PAGE_H_
#define VEXA_TOOLS_TEXT_HISTORY_PAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/text/history_file.h"

namespace vexa::text {

// Text made safe inside an HTML element or a quoted attribute: & < > " and '
// as character references. Everything else is copied.
std::string HtmlEscaped(std::string_view utf8);

// The page for `entries` (as ReadHistory gives them, texts in GBK) with the
// peer named by `peer` (UTF-8, e.g. "1002 老李 (李四)"). Names and texts are
// shown by the rules of GbkToUtf8 and TerminalSafe (a byte that is no GBK
// character as \xNN, control characters as \xNN), then escaped; a line break
// in a message is a <br>. The page holds no script and its policy forbids
// any, and it loads nothing: it reads the same from any folder.
std::string HistoryPage(std::string_view peer, const std::vector<HistoryEntry>& entries);

}  // namespace vexa::text

#endif  // VEXA_TOOLS_TEXT_HISTORY_PAGE_H_
