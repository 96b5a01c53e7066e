// vexa-dump's reader: the files of an account directory (and its chat
// histories) turned into a document of records and fields, from their bytes.
// It never touches a file itself, so a fuzzer can feed it anything.
//
// The record files are read through the library's own layouts
// (include/vexa/records.h) and file names (store/record_file.h): whole records
// back to back, a trailing partial record ignored by a load, the later of two
// records with one key kept.
#ifndef VEXA_TOOLS_VEXA_DUMP_DUMP_H_
#define VEXA_TOOLS_VEXA_DUMP_DUMP_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vexa::dump {

using Json = nlohmann::ordered_json;

enum class FileKind { kVersion, kMyInfo, kUserInfo, kSubGroups, kGameMates, kHistory };

// The kind of a file from its name ("userinfo.vx", "42.html", a path ending in
// one of them); false for any other name.
bool KindOfName(std::string_view name, FileKind* kind);

// The document of one file: {"file", "kind", "size", "records" or "entries",
// "errors", "notes"}. An error is what makes the file unfit for the store (an
// empty, truncated or oversized file, a partial record, a broken history); a
// note is worth knowing but harmless (a duplicate id, a text filling its field).
// name is the file's name as shown; for a history it also gives the peer id.
Json DumpBytes(FileKind kind, std::string_view name, std::string_view bytes);

// A document for a file that could not be read: missing, not a regular file,
// or larger than kMaxFileSize.
Json Unreadable(std::string_view name, const std::string& error);

// No account file or history is read past this size.
inline constexpr size_t kMaxFileSize = size_t{1} << 30;

// Readable text of one file's document (of DumpBytes or Unreadable): a summary
// line, its errors and notes, then (with items) one line per record or entry.
std::string RenderText(const Json& file, bool items = true);

// True when a document reports an error.
bool HasErrors(const Json& file);

// The name of a file without its folder (on Windows after either separator).
std::string_view BaseName(std::string_view path);

}  // namespace vexa::dump

#endif  // VEXA_TOOLS_VEXA_DUMP_DUMP_H_
