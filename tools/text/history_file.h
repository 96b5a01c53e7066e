// Reading a chat history file that the library wrote: the HTML entries back as
// name, time and text, the escapes undone and <br> turned back into CR LF, and
// what in the file is not as the store writes it. Texts stay in GBK, as in the
// file. Works on the file's bytes alone, so a fuzzer can feed it anything.
#ifndef VEXA_TOOLS_TEXT_HISTORY_FILE_H_
#define VEXA_TOOLS_TEXT_HISTORY_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::text {

struct HistoryEntry {
  size_t offset = 0;      // where the entry's "<dl><dt>" begins in the file
  std::string name;       // who wrote it (GBK)
  bool has_time = false;  // false when the entry's head carries no [TIME]
  std::string time;       // "YYYY-MM-DD hh:mm:ss", the writer's local time
  std::string text;       // GBK; line breaks as CR LF
};

struct HistoryFile {
  // Every entry that could be read, in order, also around broken parts.
  std::vector<HistoryEntry> entries;
  // Sentences, each with its byte offset where it has one: what makes the file
  // other than the store writes it (no head, a torn entry, stray bytes).
  std::vector<std::string> errors;
  // Worth knowing but harmless (a head with no entry after it).
  std::vector<std::string> notes;
};

// The file is the document's head, then per message
// "<dl><dt>NAME[TIME]:</dt><dd>TEXT</dd></dl></body></html>". A part that is
// not that is reported and skipped up to the next entry.
HistoryFile ReadHistory(std::string_view bytes);

}  // namespace vexa::text

#endif  // VEXA_TOOLS_TEXT_HISTORY_FILE_H_
