// The store escapes & < > in NAME and TEXT and writes each CR LF of TEXT as
// <br>, so an escaped text holds no '<' but that of a <br>: the tags around
// it, and the start of another entry, cannot occur inside it.
#include "tools/text/history_file.h"

namespace vexa::text {

namespace {

constexpr std::string_view kHeadStart = "<!DOCTYPE html";
constexpr std::string_view kBodyStart = "<body onload=\"initdl()\">";
constexpr std::string_view kEntryStart = "<dl><dt>";
constexpr std::string_view kMiddle = "</dt><dd>";
constexpr std::string_view kTextEnd = "</dd></dl>";
constexpr std::string_view kClosing = "</body></html>";

// The bytes as written before escaping: the three entities back, and in a
// message text <br> back to CR LF. Anything else stays as it is.
std::string Unescape(std::string_view s, bool line_breaks) {
  static const struct {
    std::string_view from, to;
  } kEscapes[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"<br>", "\r\n"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& e : kEscapes) {
      if ((line_breaks || e.from != "<br>") && s.substr(i, e.from.size()) == e.from) {
        out.append(e.to);
        i += e.from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

std::string At(size_t offset) {
  return "at byte " + std::to_string(offset);
}

}  // namespace

HistoryFile ReadHistory(std::string_view bytes) {
  HistoryFile file;
  if (bytes.empty()) {
    file.errors.push_back("empty: no document head and no entry");
    return file;
  }
  size_t pos = bytes.find(kBodyStart);
  if (bytes.substr(0, kHeadStart.size()) != kHeadStart || pos == std::string_view::npos) {
    file.errors.push_back("no history head: the file does not begin with the document's head");
    pos = bytes.find(kEntryStart);
  } else {
    pos += kBodyStart.size();
    if (pos == bytes.size()) file.notes.push_back("the head is followed by no entry");
  }
  // Past a broken part, reading goes on at the next entry's start.
  const auto skip_to_entry = [&](size_t from) { return bytes.find(kEntryStart, from); };
  while (pos != std::string_view::npos && pos < bytes.size()) {
    if (bytes.substr(pos, kEntryStart.size()) != kEntryStart) {
      file.errors.push_back("unexpected bytes " + At(pos) + ", where an entry should begin");
      pos = skip_to_entry(pos);
      continue;
    }
    const size_t head = pos + kEntryStart.size();
    const size_t middle = bytes.find(kMiddle, head);
    const size_t text = middle == std::string_view::npos ? middle : middle + kMiddle.size();
    const size_t text_end = text == std::string_view::npos ? text : bytes.find(kTextEnd, text);
    if (text_end == std::string_view::npos) {
      file.errors.push_back("truncated: the entry " + At(pos) + " ends before its closing tags");
      // A torn entry may still be followed by whole ones (another writer's).
      pos = skip_to_entry(head);
      continue;
    }
    if (const size_t next = bytes.substr(head, text_end - head).find(kEntryStart);
        next != std::string_view::npos) {
      file.errors.push_back("truncated: the entry " + At(pos) +
                            " is cut off where another begins " + At(head + next));
      pos = head + next;
      continue;
    }
    // NAME[TIME]: -- the time is the last bracket pair, since a name may hold '['.
    const std::string_view dt = bytes.substr(head, middle - head);
    HistoryEntry entry;
    entry.offset = pos;
    const size_t bracket = dt.rfind('[');
    if (dt.size() >= 2 && dt.substr(dt.size() - 2) == "]:" && bracket != std::string_view::npos) {
      entry.name = Unescape(dt.substr(0, bracket), false);
      entry.has_time = true;
      entry.time = std::string(dt.substr(bracket + 1, dt.size() - 2 - bracket - 1));
    } else {
      file.errors.push_back("the entry " + At(pos) + " has no time");
      entry.name = Unescape(dt, false);
    }
    entry.text = Unescape(bytes.substr(text, text_end - text), true);
    file.entries.push_back(std::move(entry));

    // Every entry is followed by the document's closing tags.
    const size_t close = text_end + kTextEnd.size();
    const std::string_view tail = bytes.substr(close, kClosing.size());
    if (tail == kClosing) {
      pos = close + kClosing.size();
    } else {
      file.errors.push_back(tail.size() < kClosing.size() && kClosing.substr(0, tail.size()) == tail
                                ? "truncated: the entry " + At(pos) + " lacks its closing tags"
                                : "unexpected bytes " + At(close) +
                                      ", where the closing tags should be");
      pos = skip_to_entry(close);
    }
  }
  return file;
}

}  // namespace vexa::text
