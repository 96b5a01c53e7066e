// A chat history file as a document: its entries as the shared reader finds
// them (tools/text/history_file.h), with the texts in UTF-8, and what in the
// file is not as the store writes it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/text/gbk_text.h"
#include "tools/text/history_file.h"
#include "tools/vexa-dump/dump.h"

namespace vexa::dump {

namespace {

// The peer id that names the file: a signed decimal number, as the store
// prints ids, so 4294967295 is "-1.html".
bool PeerOfName(std::string_view name, uint32_t* peer) {
  std::string base(BaseName(name));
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
  const text::HistoryFile file = text::ReadHistory(bytes);
  Json entries = Json::array();
  for (const text::HistoryEntry& e : file.entries) {
    Json entry;
    entry["index"] = entries.size();
    entry["offset"] = e.offset;
    entry["name"] = text::GbkToUtf8(e.name);
    if (e.has_time) entry["time"] = text::GbkToUtf8(e.time);
    entry["text"] = text::GbkToUtf8(e.text);
    entries.push_back(std::move(entry));
  }
  doc["entries"] = std::move(entries);
  doc["errors"] = file.errors;
  doc["notes"] = file.notes;
  return doc;
}

}  // namespace vexa::dump
