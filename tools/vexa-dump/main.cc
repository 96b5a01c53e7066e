// vexa-dump: the files of an account directory, or single account files and
// chat histories, as readable text or JSON.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

#include "store/record_file.h"
#include "tools/text/arguments.h"
#include "tools/vexa-dump/dump.h"

namespace {

namespace fs = std::filesystem;
using vexa::dump::FileKind;
using vexa::dump::Json;
// Paths are shown as UTF-8 on Windows (from their wide form) and by their
// bytes elsewhere (which need not be UTF-8: the JSON shows such bytes as
// U+FFFD).
using vexa::text::PathToUtf8;

// The file names and exit statuses are written out here, apart from the store's constants and the
// returns in main, so a change to either must be repeated in this text.
const char kUsage[] =
    "usage: vexa-dump [--json] PATH...\n"
    "\n"
    "PATH is an account directory (Vexa/ and 32 hex digits), one of its files\n"
    "(version.vx, myinfo.vx, userinfo.vx, subgroupinfo.vx, gamemate.vx) or a chat\n"
    "history (chat/ID.html). For a directory, the five files are shown whole and\n"
    "each history in one line; name a history to see its entries.\n"
    "\n"
    "Texts are GBK, shown as UTF-8; a byte that does not convert shows as \\xNN\n"
    "and a backslash as \\\\. --json prints one JSON document per PATH, a line each.\n"
    "\n"
    "Exit status: 0 when every file is sound; 1 when one is missing, empty,\n"
    "truncated, oversized, not a whole number of records, or a broken history;\n"
    "2 for a usage error.\n";

// The document of the file at path, read whole within the size limit.
Json DumpPath(const fs::path& path, FileKind kind) {
  // The UTF-8 name is only for the document and the messages; the file is opened through path
  // itself.
  const std::string name = PathToUtf8(path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return vexa::dump::Unreadable(name, "missing");
  if (!fs::is_regular_file(status)) return vexa::dump::Unreadable(name, "not a regular file");
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return vexa::dump::Unreadable(name, "cannot be read: " + ec.message());
  // The limit is checked before the buffer is allocated, and it also keeps the cast to size_t
  // below from cutting the size.
  if (size > vexa::dump::kMaxFileSize) {
    return vexa::dump::Unreadable(
        name, "oversized: " + std::to_string(size) + " bytes, more than any account file holds");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  // The size was taken before the file was opened, so both ends are checked: a file that has
  // shrunk since fails the read, and one that has grown fails the peek. An empty file passes both
  // and is left to DumpBytes to report.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF) {
    return vexa::dump::Unreadable(name,
                                  std::string("cannot be read whole: ") + std::strerror(errno));
  }
  return vexa::dump::DumpBytes(kind, name, bytes);
}

// An account directory: the five files, then the histories below chat/.
// Without the own profile, contacts or groups the store opens no account from
// the files (it asks the server); without the others it goes on.
Json DumpAccount(const fs::path& dir) {
  // The needed flag decides how an absent file counts. A needed one goes to DumpPath and comes
  // back with the error "missing", which makes the exit status 1; the others get a note and an
  // empty error list, which does not.
  static const struct {
    const char* name;
    FileKind kind;
    bool needed;
  } kFiles[] = {{vexa::store::kVersionFile, FileKind::kVersion, false},
                {vexa::store::kMyInfoFile, FileKind::kMyInfo, true},
                {vexa::store::kUserInfoFile, FileKind::kUserInfo, true},
                {vexa::store::kSubGroupFile, FileKind::kSubGroups, true},
                {vexa::store::kGameMateFile, FileKind::kGameMates, false}};
  Json doc;
  doc["accountDir"] = PathToUtf8(dir);
  doc["files"] = Json::array();
  for (const auto& f : kFiles) {
    const fs::path path = dir / f.name;
    std::error_code ec;
    if (!f.needed && !fs::exists(path, ec)) {
      Json absent;
      absent["file"] = PathToUtf8(path);
      absent["errors"] = Json::array();
      absent["notes"] = Json::array({"absent; the store opens the account without it"});
      doc["files"].push_back(std::move(absent));
      continue;
    }
    doc["files"].push_back(DumpPath(path, f.kind));
  }
  std::vector<fs::path> histories;
  std::error_code ec;
  // Without a chat folder the call sets ec and gives an end iterator, so the loop does not run and
  // the list of histories stays empty.
  for (const auto& entry : fs::directory_iterator(dir / "chat", ec)) {
    if (entry.path().extension() == ".html") histories.push_back(entry.path());
  }
  // A directory is listed in no particular order, so sorting makes the output repeatable. Paths
  // compare as text: "10.html" comes before "9.html".
  std::sort(histories.begin(), histories.end());
  doc["histories"] = Json::array();
  for (const fs::path& path : histories)
    doc["histories"].push_back(DumpPath(path, FileKind::kHistory));
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The texts are UTF-8: a console shows them so while vexa-dump runs.
  static const UINT console_code_page = GetConsoleOutputCP();
  if (console_code_page != 0 && SetConsoleOutputCP(CP_UTF8)) {
    // The handler restores the code page on each return from main. Its lambda captures nothing, as
    // atexit requires, so the saved value has to be static.
    std::atexit([] { SetConsoleOutputCP(console_code_page); });
  }
#endif
  bool json = false;
  std::vector<std::string> paths;
  // All arguments are read before any file is, so --json applies to paths on either side of it and
  // an unknown option stops the run with nothing dumped. A path that begins with '-' has to be
  // given as "./-name".
  for (const std::string& arg : vexa::text::Utf8Arguments(argc, argv)) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "vexa-dump: unknown option " << arg << "\n" << kUsage;
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  bool failed = false;
  for (const std::string& arg : paths) {
    const fs::path path = vexa::text::PathFromUtf8(arg);
    std::error_code ec;
    FileKind kind;
    Json doc;
    // Directories are tested first, so one whose name ends in ".html" is still taken as an account
    // directory.
    if (fs::is_directory(path, ec)) {
      doc = DumpAccount(path);
      // Both lists are searched, so a broken history sets the exit status too, although its
      // entries are not printed below.
      for (const char* list : {"files", "histories"}) {
        for (const Json& file : doc[list]) failed |= vexa::dump::HasErrors(file);
      }
      if (!json) {
        std::cout << "account directory " << arg << "\n";
        for (const Json& file : doc["files"]) std::cout << vexa::dump::RenderText(file);
        for (const Json& file : doc["histories"]) std::cout << vexa::dump::RenderText(file, false);
      }
    } else if (vexa::dump::KindOfName(arg, &kind)) {
      // The kind comes from the name alone, so a missing "userinfo.vx" gets this far and is
      // reported in its document, with status 1.
      doc = DumpPath(path, kind);
      failed |= vexa::dump::HasErrors(doc);
      if (!json) std::cout << vexa::dump::RenderText(doc);
    } else {
      std::cerr << "vexa-dump: " << arg
                << ": neither an account directory nor an account file or history\n";
      // This ends the run at once: documents of earlier paths are already written, later paths are
      // not read, and status 2 replaces a 1 from an earlier failure.
      return 2;
    }
    // An indent of -1 keeps the document on one line. The replace handler is needed because dump
    // throws by default on a string that is not valid UTF-8, which a path's bytes may be.
    if (json) std::cout << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  return failed ? 1 : 0;
}
