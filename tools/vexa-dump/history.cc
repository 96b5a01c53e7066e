// A chat history file as a document: the document's head, then one entry per
// message, each "<dl><dt>NAME[TIME]:</dt><dd>TEXT</dd></dl></body></html>"
// with & < > escaped and, in the text, CR LF written as <br>.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/vexa-dump/dump.h"
#include "tools/vexa-dump/gbk_text.h"

namespace vexa::dump {

namespace {

constexpr std::string_view kHeadStart = "<!DOCTYPE html";
constexpr std::string_view kBodyStart = "<body onload=\"initdl()\">";
constexpr std::string_view kEntryStart = "<dl><dt>";
constexpr std::string_view kNameEnd = "]:</dt><dd>";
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

// The peer id that names the file: a signed decimal number, as the store
// prints ids, so 4294967295 is "-1.html".
bool PeerOfName(std::string_view name, uint32_t* peer) {
  const size_t slash = name.find_last_of('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (base.size() <= 5) return false;
  base.resize(base.size() - 5);  // ".html"
  char* end = nullptr;
  const long long value = std::strtoll(base.c_str(), &end, 10);
  if (end == base.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *peer = static_cast<uint32_t>(static_cast<int32_t>(value));
  return true;
}

}  // namespace

Json DumpHistory(std::string_view name, std::string_view bytes) {
  Json doc;
  doc["file"] = std::string(name);
  doc["kind"] = "history";
  doc["size"] = bytes.size();
  uint32_t peer = 0;
  if (PeerOfName(name, &peer)) doc["peerId"] = peer;
  Json errors = Json::array(), notes = Json::array(), entries = Json::array();
  const auto at = [&](size_t offset) { return "at byte " + std::to_string(offset); };

  size_t pos = 0;
  if (bytes.empty()) {
    errors.push_back("empty: no document head and no entry");
  } else if (bytes.substr(0, kHeadStart.size()) != kHeadStart ||
             (pos = bytes.find(kBodyStart)) == std::string_view::npos) {
    errors.push_back("no history head: the file does not begin with the document's head");
    pos = bytes.size();
  } else {
    pos += kBodyStart.size();
    if (pos == bytes.size()) notes.push_back("the head is followed by no entry");
  }
  while (pos < bytes.size()) {
    if (bytes.substr(pos, kEntryStart.size()) != kEntryStart) {
      errors.push_back("unexpected bytes " + at(pos) + ", where an entry should begin");
      break;
    }
    const size_t name_end = bytes.find(kNameEnd, pos + kEntryStart.size());
    const size_t text_end = name_end == std::string_view::npos
                                ? std::string_view::npos
                                : bytes.find(kTextEnd, name_end + kNameEnd.size());
    if (text_end == std::string_view::npos) {
      errors.push_back("truncated: the entry " + at(pos) + " ends before its closing tags");
      break;
    }
    const size_t close = text_end + kTextEnd.size();
    const std::string_view tail = bytes.substr(close, kClosing.size());
    if (tail != kClosing) {
      errors.push_back(tail.size() < kClosing.size() && kClosing.substr(0, tail.size()) == tail
                           ? "truncated: the entry " + at(pos) + " lacks its closing tags"
                           : "unexpected bytes " + at(close) +
                                 ", where the closing tags should be");
      break;
    }
    // The time is the last bracketed part: a name may hold a '[' of its own.
    const std::string_view head =
        bytes.substr(pos + kEntryStart.size(), name_end - pos - kEntryStart.size());
    const size_t bracket = head.rfind('[');
    Json entry;
    entry["index"] = entries.size();
    entry["offset"] = pos;
    if (bracket == std::string_view::npos) {
      errors.push_back("the entry " + at(pos) + " has no time");
      entry["name"] = GbkToUtf8(Unescape(head, false));
    } else {
      entry["name"] = GbkToUtf8(Unescape(head.substr(0, bracket), false));
      entry["time"] = GbkToUtf8(head.substr(bracket + 1));
    }
    const size_t text_start = name_end + kNameEnd.size();
    entry["text"] = GbkToUtf8(Unescape(bytes.substr(text_start, text_end - text_start), true));
    entries.push_back(std::move(entry));
    pos = close + kClosing.size();
  }
  doc["entries"] = std::move(entries);
  doc["errors"] = std::move(errors);
  doc["notes"] = std::move(notes);
  return doc;
}

}  // namespace vexa::dump
