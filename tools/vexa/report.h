// One thing vexa says: an event or a command's result, as a JSON object for
// scripts and as text for people. The JSON object carries the text too (its
// "display" member), so a script can show what a person would have seen.
#ifndef VEXA_TOOLS_VEXA_REPORT_H_
#define VEXA_TOOLS_VEXA_REPORT_H_

#include <nlohmann/json.hpp>
#include <string>

namespace vexa::cli {

// Members keep the order they were added in, so each line reads "event" or
// "command" first.
using Json = nlohmann::ordered_json;

struct Report {
  Json json = Json::object();
  // UTF-8, lines separated by '\n', safe to write to a terminal (TerminalSafe).
  std::string text;
};

// An event: {"event": name, ...fields, "display": text}.
Report EventReport(const char* name, Json fields, std::string text);

// A command's result: {"command": name, "ok": true, ...fields, "display": text}.
Report ResultReport(const std::string& command, Json fields, std::string text);

// A refused or failed command: {"command": name, "ok": false, "error": why, "display": why}.
Report ErrorReport(const std::string& command, const std::string& why);

// Text whose continuation lines are indented by `indent` spaces, so a
// multi-line message reads as one block under its first line.
std::string Indented(const std::string& text, size_t indent);

// The JSON line: one object, no line breaks inside, ending in '\n'. Never
// throws: text that is not UTF-8 is replaced, not rejected.
std::string JsonLine(const Report& report);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_REPORT_H_
