// Building reports and writing them as JSON lines.
#include "tools/vexa/report.h"

#include "tools/text/gbk_text.h"

namespace vexa::cli {

using text::TerminalSafe;

Report EventReport(const char* name, Json fields, std::string text) {
  Report r;
  r.json["event"] = name;
  for (auto& [key, value] : fields.items()) r.json[key] = std::move(value);
  r.text = TerminalSafe(text);
  r.json["display"] = r.text;
  return r;
}

Report ResultReport(const std::string& command, Json fields, std::string text) {
  Report r;
  r.json["command"] = command;
  r.json["ok"] = true;
  for (auto& [key, value] : fields.items()) r.json[key] = std::move(value);
  r.text = TerminalSafe(text);
  r.json["display"] = r.text;
  return r;
}

Report ErrorReport(const std::string& command, const std::string& why) {
  Report r;
  r.json["command"] = command;
  r.json["ok"] = false;
  r.json["error"] = why;
  r.text = TerminalSafe(why);
  r.json["display"] = r.text;
  return r;
}

std::string Indented(const std::string& text, size_t indent) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

std::string JsonLine(const Report& report) {
  return report.json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vexa::cli
