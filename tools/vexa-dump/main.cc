// vexa-dump: the files of an account directory (or of every account below a
// host's data directory), or single account files and chat histories, as
// readable text or JSON.
#include <algorithm>
#include <cctype>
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
#include "tools/text/gbk_text.h"
#include "tools/vexa-dump/dump.h"

namespace {

namespace fs = std::filesystem;
using vexa::dump::FileKind;
using vexa::dump::Json;

// A path as shown, in text and JSON alike: on Windows its wide form as UTF-8;
// elsewhere its bytes, which need not be UTF-8, by the rules of the texts
// (a byte that is not UTF-8 as \xNN, a backslash as \\).
std::string Shown(const fs::path& path) {
#ifdef _WIN32
  return vexa::text::PathToUtf8(path);
#else
  return vexa::text::BytesToShownUtf8(vexa::text::PathToUtf8(path));
#endif
}

// The end of a usage error's one line.
const char kSeeHelp[] = " (see `vexa-dump --help`)\n";

const char kUsage[] =
    "usage: vexa-dump [--json] [--data-dir DIR]... [PATH]...\n"
    "       vexa-dump --version\n"
    "\n"
    "PATH is an account directory (Vexa/ and 32 hex digits), one of its files\n"
    "(version.vx, myinfo.vx, userinfo.vx, subgroupinfo.vx, gamemate.vx) or a chat\n"
    "history (chat/ID.html). For a directory, the five files are shown whole and\n"
    "each history in one line; name a history to see its entries.\n"
    "--data-dir DIR (a host's data directory, as vexa --data-dir takes it) shows\n"
    "every account directory below DIR/Vexa/; so does a PATH that is one.\n"
    "\n"
    "Texts are GBK, shown as UTF-8; a byte that does not convert shows as \\xNN\n"
    "and a backslash as \\\\, and file names the same way. --json prints one JSON\n"
    "document per account directory or file, a line each.\n"
    "\n"
    "Exit status: 0 when every file is sound; 1 when one is missing, empty,\n"
    "truncated, oversized, not a whole number of records, or a broken history,\n"
    "or a data directory holds no account; 2 for a usage error.\n";

// The document of the file at path, read whole within the size limit.
Json DumpPath(const fs::path& path, FileKind kind) {
  const std::string name = Shown(path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return vexa::dump::Unreadable(name, "missing");
  if (!fs::is_regular_file(status)) return vexa::dump::Unreadable(name, "not a regular file");
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return vexa::dump::Unreadable(name, "cannot be read: " + ec.message());
  if (size > vexa::dump::kMaxFileSize) {
    return vexa::dump::Unreadable(
        name, "oversized: " + std::to_string(size) + " bytes, more than any account file holds");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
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
  doc["accountDir"] = Shown(dir);
  doc["files"] = Json::array();
  for (const auto& f : kFiles) {
    const fs::path path = dir / f.name;
    std::error_code ec;
    if (!f.needed && !fs::exists(path, ec)) {
      Json absent;
      absent["file"] = Shown(path);
      absent["errors"] = Json::array();
      absent["notes"] = Json::array({"absent; the store opens the account without it"});
      doc["files"].push_back(std::move(absent));
      continue;
    }
    doc["files"].push_back(DumpPath(path, f.kind));
  }
  std::vector<fs::path> histories;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "chat", ec)) {
    if (entry.path().extension() == ".html") histories.push_back(entry.path());
  }
  std::sort(histories.begin(), histories.end());
  doc["histories"] = Json::array();
  for (const fs::path& path : histories)
    doc["histories"].push_back(DumpPath(path, FileKind::kHistory));
  return doc;
}

// An account directory is named by 32 hex digits (its user id, hashed).
bool IsAccountName(const std::string& name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// A host's data directory: it holds the store's folder, and is no account
// directory itself.
bool IsDataDir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / vexa::store::kDataDir, ec) &&
         !fs::exists(dir / vexa::store::kMyInfoFile, ec);
}

// The account directories below a data directory, in name order.
std::vector<fs::path> AccountsBelow(const fs::path& data_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / vexa::store::kDataDir, ec)) {
    std::error_code kind_ec;
    if (entry.is_directory(kind_ec) && IsAccountName(entry.path().filename().string())) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// One thing named on the command line: a path, or a data directory.
struct Target {
  std::string arg;
  bool data_dir;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The texts are UTF-8: a console shows them so while vexa-dump runs.
  static const UINT console_code_page = GetConsoleOutputCP();
  if (console_code_page != 0 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { SetConsoleOutputCP(console_code_page); });
  }
#endif
  bool json = false;
  std::vector<Target> targets;
  const std::vector<std::string> args = vexa::text::Utf8Arguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--data-dir") {
      if (i + 1 == args.size()) {
        std::cerr << "vexa-dump: --data-dir needs a directory" << kSeeHelp;
        return 2;
      }
      targets.push_back({args[++i], true});
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "vexa-dump " << VEXA_VERSION << "\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "vexa-dump: unknown option " << arg << kSeeHelp;
      return 2;
    } else {
      targets.push_back({arg, false});
    }
  }
  if (targets.empty()) {
    std::cerr << "vexa-dump: give an account directory, a file or --data-dir DIR" << kSeeHelp;
    return 2;
  }

  bool failed = false;
  const auto show_account = [&](const fs::path& dir) {
    const Json doc = DumpAccount(dir);
    for (const char* list : {"files", "histories"}) {
      for (const Json& file : doc[list]) failed |= vexa::dump::HasErrors(file);
    }
    if (json) {
      std::cout << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
      return;
    }
    std::cout << "account directory " << doc["accountDir"].get<std::string>() << "\n";
    for (const Json& file : doc["files"]) std::cout << vexa::dump::RenderText(file);
    for (const Json& file : doc["histories"]) std::cout << vexa::dump::RenderText(file, false);
  };
  for (const Target& target : targets) {
    const fs::path path = vexa::text::PathFromUtf8(target.arg);
    std::error_code ec;
    FileKind kind;
    Json doc;
    if (target.data_dir || (fs::is_directory(path, ec) && IsDataDir(path))) {
      const std::vector<fs::path> accounts = AccountsBelow(path);
      if (accounts.empty()) {
        std::cerr << "vexa-dump: " << Shown(path) << ": no account directory below "
                  << Shown(path / vexa::store::kDataDir) << "\n";
        failed = true;
      }
      for (const fs::path& dir : accounts) show_account(dir);
      continue;
    }
    if (fs::is_directory(path, ec)) {
      show_account(path);
      continue;
    }
    if (vexa::dump::KindOfName(target.arg, &kind)) {
      doc = DumpPath(path, kind);
      failed |= vexa::dump::HasErrors(doc);
      if (!json) std::cout << vexa::dump::RenderText(doc);
    } else {
      std::cerr << "vexa-dump: " << Shown(path)
                << ": neither an account directory nor an account file or history\n";
      return 2;
    }
    if (json) std::cout << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  return failed ? 1 : 0;
}
