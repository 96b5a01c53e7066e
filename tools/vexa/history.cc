// The history file's entries are "<dl><dt>NAME[TIME]:</dt><dd>TEXT</dd></dl>",
// with & < > escaped in NAME and TEXT and each CR LF of TEXT written as <br>;
// an escaped text holds no '<', so the tags cannot occur inside it.
#include "tools/vexa/history.h"

namespace vexa::cli {

namespace {

constexpr std::string_view kOpen = "<dl><dt>";
constexpr std::string_view kMiddle = "</dt><dd>";
constexpr std::string_view kClose = "</dd></dl>";

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.substr(0, 5) == "&amp;") {
      out.push_back('&');
      i += 5;
    } else if (rest.substr(0, 4) == "&lt;") {
      out.push_back('<');
      i += 4;
    } else if (rest.substr(0, 4) == "&gt;") {
      out.push_back('>');
      i += 4;
    } else if (rest.substr(0, 4) == "<br>") {
      out.append("\r\n");
      i += 4;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<HistoryEntry> ParseHistory(std::string_view html) {
  std::vector<HistoryEntry> entries;
  for (size_t pos = html.find(kOpen); pos != std::string_view::npos; pos = html.find(kOpen, pos)) {
    const size_t head = pos + kOpen.size();
    const size_t middle = html.find(kMiddle, head);
    if (middle == std::string_view::npos) break;
    const size_t body = middle + kMiddle.size();
    const size_t close = html.find(kClose, body);
    if (close == std::string_view::npos) break;
    // NAME[TIME]: -- the time is the last bracket pair, since a name may hold '['.
    std::string_view dt = html.substr(head, middle - head);
    HistoryEntry entry;
    const size_t bracket = dt.rfind('[');
    if (dt.size() >= 2 && dt.substr(dt.size() - 2) == "]:" && bracket != std::string_view::npos) {
      entry.name = Unescape(dt.substr(0, bracket));
      entry.time = std::string(dt.substr(bracket + 1, dt.size() - 2 - bracket - 1));
    } else {
      entry.name = Unescape(dt);
    }
    entry.text = Unescape(html.substr(body, close - body));
    entries.push_back(std::move(entry));
    pos = close + kClose.size();
  }
  return entries;
}

}  // namespace vexa::cli
