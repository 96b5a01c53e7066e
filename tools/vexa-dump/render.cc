// A file's document as lines of text: a summary, the errors and notes, then
// one line per record or history entry.
#include <cstdio>
#include <string>

#include "tools/vexa-dump/dump.h"

namespace vexa::dump {

namespace {

// Control characters and quotes escaped; the rest (UTF-8, and the escapes of
// the conversion) as it is.
std::string Shown(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out.append(hex);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string Value(const Json& v) {
  return v.is_string() ? "\"" + Shown(v.get<std::string>()) + "\"" : v.dump();
}

}  // namespace

std::string RenderText(const Json& file, bool items) {
  std::string out = file.value("file", "") + ":";
  if (file.contains("kind")) {
    const bool history = file["kind"] == "history";
    const size_t n = (history ? file["entries"] : file["records"]).size();
    out += " " + file["kind"].get<std::string>();
    if (file.contains("peerId")) out += " with " + file["peerId"].dump();
    out += ", " + file["size"].dump() + " bytes, " + std::to_string(n) +
           (history  ? " entries"
            : n == 1 ? " record"
                     : " records");
  }
  out += "\n";
  for (const char* what : {"errors", "notes"}) {
    if (!file.contains(what)) continue;
    for (const Json& line : file[what]) {
      out += std::string("  ") + (what[0] == 'e' ? "error: " : "note: ") + line.get<std::string>() +
             "\n";
    }
  }
  if (!items) return out;
  if (file.contains("entries")) {
    for (const Json& e : file["entries"]) {
      out += "  [" + e["index"].dump() + "] " + e.value("time", "?") + " " +
             Shown(e["name"].get<std::string>()) + ": " + Shown(e["text"].get<std::string>()) +
             "\n";
    }
  } else if (file.contains("records")) {
    for (const Json& r : file["records"]) {
      std::string line = r.contains("index") ? "[" + r["index"].dump() + "]" : "";
      for (const auto& [key, value] : r.items()) {
        if (key != "index") line += (line.empty() ? "" : " ") + key + "=" + Value(value);
      }
      out += "  " + line + "\n";
    }
  }
  return out;
}

}  // namespace vexa::dump
