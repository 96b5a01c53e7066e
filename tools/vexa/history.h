// Reading a history file that the library wrote: the HTML entries back as
// name, time and text, the escapes undone and <br> turned back into CR LF.
// Texts stay in GBK, as in the file.
#ifndef VEXA_TOOLS_VEXA_HISTORY_H_
#define VEXA_TOOLS_VEXA_HISTORY_H_

#include <string>
#include <string_view>
#include <vector>

namespace vexa::cli {

struct HistoryEntry {
  std::string name;  // who wrote it (GBK)
  std::string time;  // "YYYY-MM-DD hh:mm:ss", the writer's local time
  std::string text;  // GBK; line breaks as CR LF
};

// Every whole entry of the file, in order. Anything else (the header, the
// closing tags after each entry, a torn last entry) is skipped.
std::vector<HistoryEntry> ParseHistory(std::string_view html);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_HISTORY_H_
