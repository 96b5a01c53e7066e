// status, sessions and kick: a request to the server's control socket, its
// JSON reply shown as text for people or passed on as it is (--json); and
// broadcast, one row in the database.
#include "server/admin/cli_control.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "server/admin/admin.h"
#include "server/admin/cli_flags.h"
#include "server/admin/control_client.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tools/text/gbk_text.h"

namespace vexa::server::cli {
namespace {

using Json = nlohmann::json;

constexpr const char kDefaultDb[] = "vexa-server.db";

constexpr const char kStatusHelp[] =
    "usage: vexa-server status [--db PATH] [--control-socket PATH] [--json]\n"
    "\n"
    "Asks the server running on the database how it is: its version, how long\n"
    "it has run, its connections (logged in, not yet), the chat messages it has\n"
    "taken (in all, and a second over the last minute), and whether it reads\n"
    "its database (and how long one read took). Exits 1 when no server answers.\n"
    "\n"
    "  --control-socket PATH  the server's control socket (default: PATH.sock\n"
    "                         beside the database, as serve makes it)\n"
    "  --json                 the server's answer as one JSON object\n";

constexpr const char kSessionsHelp[] =
    "usage: vexa-server sessions [--db PATH] [--control-socket PATH] [--json]\n"
    "\n"
    "Lists the running server's connections, oldest first, one a line,\n"
    "tab-separated: session id (0 before the handshake), user (0 while not\n"
    "logged in), peer address, since (UTC), TLS version (plain without TLS),\n"
    "bytes of frames in and out.\n"
    "\n"
    "  --control-socket PATH  as for status\n"
    "  --json                 the server's answer as one JSON object\n";

constexpr const char kKickHelp[] =
    "usage: vexa-server kick [--db PATH] [--control-socket PATH] --id ID [--reason TEXT]\n"
    "\n"
    "Closes user ID's session on the running server. The client is told first\n"
    "(ChatEvent 111, closed by the operator) and should not reconnect on its\n"
    "own; its contacts see it go offline. The user may log in again: to keep\n"
    "it out, `user disable` it. TEXT goes to the server's log.\n"
    "\n"
    "  --control-socket PATH  as for status\n";

constexpr const char kBroadcastHelp[] =
    "usage: vexa-server broadcast [--db PATH] TEXT\n"
    "\n"
    "Sends a system message (sender kind 0, sender id 0) with TEXT (UTF-8, sent\n"
    "as GBK) to every user the database holds now: a running server delivers\n"
    "it within a second to those online, the others get it at their next\n"
    "login. It is stored once, not once per user; users added later do not get\n"
    "it.\n";

std::string Db(const Parsed& parsed) {
  return Value(parsed, "--db", kDefaultDb);
}

std::string SocketOf(const Parsed& parsed) {
  const std::string given = Value(parsed, "--control-socket");
  return given.empty() ? DefaultControlSocket(Db(parsed)) : given;
}

// Parses the flags of a control command; on --help prints it. Returns -1 to
// go on, else the exit status.
int ParseControl(int argc, char** argv, const char* help, std::map<std::string, bool> allowed,
                 Parsed* parsed) {
  allowed["--db"] = true;
  allowed["--control-socket"] = true;
  std::string error;
  if (!Parse(argc, argv, 2, allowed, parsed, &error)) return Usage(help, error);
  if (parsed->help) {
    std::fputs(help, stdout);
    return 0;
  }
  if (!parsed->positional.empty()) return Usage(help, "unexpected " + parsed->positional[0]);
  return -1;
}

// The server's reply to `request`, checked: null after printing the failure.
bool Ask(const Parsed& parsed, const std::string& request, Json* reply, std::string* raw,
         std::string* error) {
  if (!AskServer(SocketOf(parsed), request, raw, error)) return false;
  *reply = Json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (!reply->is_object()) {
    *error = "the server's answer is not what this program reads: " + raw->substr(0, 200);
    return false;
  }
  if (!reply->value("ok", false)) {
    *error = reply->value("error", std::string("the server refused"));
    return false;
  }
  return true;
}

std::string Duration(int64_t seconds) {
  char text[64];
  const long long s = seconds;
  if (s >= 86400) {
    std::snprintf(text, sizeof(text), "%lldd %02lldh %02lldm %02llds", s / 86400, s / 3600 % 24,
                  s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof(text), "%lldh %02lldm %02llds", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

}  // namespace

int Status(int argc, char** argv) {
  Parsed parsed;
  if (const int done = ParseControl(argc, argv, kStatusHelp, {{"--json", false}}, &parsed);
      done >= 0) {
    return done;
  }
  Json reply;
  std::string raw;
  std::string error;
  if (!Ask(parsed, "status", &reply, &raw, &error)) return Failed(error);
  if (parsed.values.count("--json")) {
    std::printf("%s\n", raw.c_str());
    return 0;
  }
  const Json& db = reply["database"];
  std::printf("version      %s\n", reply.value("version", std::string("?")).c_str());
  std::printf("uptime       %s\n", Duration(reply.value("uptime_seconds", int64_t{0})).c_str());
  std::printf("connections  %llu (%llu logged in, %llu not yet)\n",
              reply.value("connections", 0ULL), reply.value("logged_in", 0ULL),
              reply.value("not_logged_in", 0ULL));
  std::printf("messages     %llu in all, %.2f a second over the last %.0f s\n",
              reply.value("messages", 0ULL), reply.value("messages_per_second", 0.0),
              reply.value("rate_seconds", 0.0));
  std::printf("database     %s: %s (one read took %.1f ms)\n",
              db.value("path", std::string("?")).c_str(),
              db.value("state", std::string("?")).c_str(), db.value("read_milliseconds", 0.0));
  return db.value("state", std::string()) == "ok" ? 0 : 1;
}

int Sessions(int argc, char** argv) {
  Parsed parsed;
  if (const int done = ParseControl(argc, argv, kSessionsHelp, {{"--json", false}}, &parsed);
      done >= 0) {
    return done;
  }
  Json reply;
  std::string raw;
  std::string error;
  if (!Ask(parsed, "sessions", &reply, &raw, &error)) return Failed(error);
  if (parsed.values.count("--json")) {
    std::printf("%s\n", raw.c_str());
    return 0;
  }
  std::printf("session\tuser\tpeer\tsince\ttls\tbytes in\tbytes out\n");
  for (const Json& s : reply["sessions"]) {
    const std::string protocol = s.value("protocol", std::string());
    std::printf("%llu\t%u\t%s\t%s\t%s\t%llu\t%llu\n", s.value("session", 0ULL), s.value("user", 0u),
                s.value("peer", std::string()).c_str(),
                FormatTime(s.value("since", int64_t{0})).c_str(),
                protocol.empty() ? "(handshake)" : protocol.c_str(), s.value("bytes_in", 0ULL),
                s.value("bytes_out", 0ULL));
  }
  return 0;
}

int Kick(int argc, char** argv) {
  Parsed parsed;
  if (const int done =
          ParseControl(argc, argv, kKickHelp, {{"--id", true}, {"--reason", true}}, &parsed);
      done >= 0) {
    return done;
  }
  uint32_t id = 0;
  std::string error;
  if (!ParseId(parsed, "--id", true, &id, &error)) return Usage(kKickHelp, error);
  std::string reason = Value(parsed, "--reason");
  // One line to the server: a line feed in the reason would end it early.
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Json reply;
  std::string raw;
  const std::string request = "kick " + std::to_string(id) + (reason.empty() ? "" : " " + reason);
  if (!Ask(parsed, request, &reply, &raw, &error)) return Failed(error);
  std::printf("closed the session of user %u (told: closed by the operator)\n", id);
  return 0;
}

int BroadcastCommand(int argc, char** argv) {
  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 2, {{"--db", true}}, &parsed, &error)) {
    return Usage(kBroadcastHelp, error);
  }
  if (parsed.help) {
    std::fputs(kBroadcastHelp, stdout);
    return 0;
  }
  if (parsed.positional.size() != 1) return Usage(kBroadcastHelp, "give the TEXT as one argument");
  std::string text;
  std::string why;
  if (!text::Utf8ToGbk(parsed.positional[0], &text, &why)) {
    return Failed("TEXT is not UTF-8 text that GBK can hold");
  }
  std::unique_ptr<Storage> storage;
  try {
    storage = OpenSqliteStorage(Db(parsed));
  } catch (const StorageError& e) {
    return Failed(e.what());
  }
  if (!StoreBroadcast(*storage, text, &error)) return Failed(error);
  std::printf("broadcast stored: online users get it within a second, the others at login\n");
  return 0;
}

}  // namespace vexa::server::cli
