// The commands of vexa-server: `serve`, `user
// add|list|passwd|rename|outbox|unlock|disable|enable|delete`, `message`,
// `tls init`, `backup` and `restore`, each with --help (`status`, `sessions`,
// `kick` and `broadcast` are in cli_control.h). Their flags are parsed in cli_flags.h; their
// passwords never come from the command line, but through cli_prompt.h.
#include "server/admin/cli.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "server/admin/admin.h"
#include "server/admin/certificates.h"
#include "server/admin/cli_config.h"
#include "server/admin/cli_control.h"
#include "server/admin/cli_flags.h"
#include "server/admin/cli_prompt.h"
#include "server/admin/control_client.h"
#include "server/admin/copy_database.h"
#include "server/admin/database.h"
#include "server/admin/metrics_endpoint.h"
#include "server/admin/service_notify.h"
#include "server/base/log.h"
#include "server/net/control_socket.h"
#include "server/net/running_server.h"
#include "server/storage/sqlite/sqlite_backup.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tools/secret/secret_input.h"
#include "tools/text/gbk_text.h"

namespace vexa::server {
namespace {

using cli::Failed;
using cli::Named;
using cli::Parse;
using cli::Parsed;
using cli::ParseId;
using cli::ParseNumber;
using cli::ReadPassword;
using cli::Usage;
using cli::Value;

constexpr const char kDefaultDb[] = "vexa-server.db";

constexpr const char kMainHelp[] =
    "usage: vexa-server COMMAND [OPTIONS]\n"
    "\n"
    "The reference server of the messenger, and its administration.\n"
    "\n"
    "commands:\n"
    "  serve      run the server\n"
    "  user       add, list, rename, disable, enable and delete users, set their\n"
    "             passwords, show or empty what waits for them, unlock their logins\n"
    "  message    store a system message for a user\n"
    "  broadcast  store a system message for every user\n"
    "  status     how the running server is\n"
    "  sessions   the running server's connections\n"
    "  kick       close a user's session on the running server\n"
    "  tls        make a local authority and a server certificate\n"
    "  backup     copy the database while the server runs\n"
    "  restore    put a copy back, with the server stopped\n"
    "  migrate    bring the database's schema up to this program's version\n"
    "\n"
    "`vexa-server COMMAND --help` describes each command; `vexa-server --version`\n"
    "prints the version.\n";

constexpr const char kServeHelp[] =
    "usage: vexa-server serve --tls-cert FILE --tls-key FILE [--listen HOST:PORT]\n"
    "                         [--db PATH] [--log-level LEVEL] [--log-file PATH]\n"
    "                         [--log-format text|json] [--metrics HOST:PORT]\n"
    "                         [--threads N]\n"
    "                         [--rate-limit N] [--memory-budget MIB]\n"
    "                         [--send-timeout SECONDS]\n"
    "                         [--max-unauthenticated N]\n"
    "                         [--max-unauthenticated-per-address N]\n"
    "                         [--login-failures-per-pair N]\n"
    "                         [--login-failures-per-address N]\n"
    "                         [--login-failures-per-account N]\n"
    "                         [--credential-cache N]\n"
    "       vexa-server serve --plain [OPTIONS]\n"
    "       vexa-server serve --config FILE [OPTIONS]\n"
    "\n"
    "Runs the server until SIGINT or SIGTERM, then finishes what is queued and\n"
    "exits 0. SIGHUP opens the log file again and reads the certificate and key\n"
    "again (new connections use them; a pair that cannot be used leaves the old\n"
    "one in place). The first line on standard output is `listening on\n"
    "HOST:PORT` with the port actually bound; the log goes to standard error\n"
    "or to --log-file.\n"
    "\n"
    "Every connection is TLS (1.2 or later) with the given certificate, unless\n"
    "--plain is given; without either the server does not start.\n"
    "`vexa-server tls init --dir DIR` makes a certificate for a desk.\n"
    "\n"
    "  --config FILE       read these options from a TOML file: each is a key, its\n"
    "                      name without the dashes (log-level = \"debug\",\n"
    "                      threads = 4, plain = true); an option given on the\n"
    "                      command line wins, and --plain or --tls-cert/--tls-key\n"
    "                      there replace the file's choice of TLS\n"
    "  --tls-cert FILE     the server's certificate chain, PEM, its own first\n"
    "  --tls-key FILE      its private key, PEM\n"
    "  --plain             no TLS: logins and messages cross the network readable\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:7700; port 0\n"
    "                      takes a free port)\n"
    "  --db DB             the database: an SQLite file, PATH or sqlite:PATH\n"
    "                      (default vexa-server.db, created if absent), or\n"
    "                      PostgreSQL, postgres:CONNINFO or a postgresql:// URI,\n"
    "                      whose schema `vexa-server migrate` made\n"
    "  --control-socket PATH\n"
    "                      the Unix socket status, sessions and kick ask the\n"
    "                      server through, 0600 (default: an SQLite database's\n"
    "                      path with .sock; none for PostgreSQL unless given;\n"
    "                      a stale one is replaced)\n"
    "  --log-level LEVEL   debug, info, warn, error or off (default info); debug\n"
    "                      adds the type and size of every frame in and out\n"
    "  --log-file PATH     append the log to PATH (made 0640) instead of standard\n"
    "                      error; SIGHUP opens it again, for rotation\n"
    "  --log-format FORMAT text (default) or json: one object a line\n"
    "  --metrics HOST:PORT serve /healthz (200 when serving, else 503 with the\n"
    "                      state) and /metrics (Prometheus text format) over HTTP\n"
    "                      there, from before the database is opened to the end;\n"
    "                      port 0 takes a free port (the log says which)\n"
    "  --threads N         I/O threads (default: one per core)\n"
    "  --rate-limit N      requests a second one session may send, bursts of 2N\n"
    "                      (default 1000; 0 turns the limit off)\n"
    "  --memory-budget MIB the most the server holds of messages on their way, for\n"
    "                      storage and for writing, all sessions together; past it\n"
    "                      sessions are not read until it drains (default 256;\n"
    "                      0: no bound)\n"
    "  --send-timeout SECONDS\n"
    "                      a client that takes none of what waits for it for this\n"
    "                      long is closed (default 30; 0: never)\n"
    "  --max-unauthenticated N\n"
    "                      connections not logged in, in all (default: half the\n"
    "                      descriptors free at start); when all are taken, a\n"
    "                      newcomer takes the place of the oldest of the address\n"
    "                      that holds the most\n"
    "  --max-unauthenticated-per-address N\n"
    "                      connections not logged in from one address (default 64)\n"
    "  --login-failures-per-pair N\n"
    "                      failed logins of one account from one address before\n"
    "                      that pair waits, 1 minute and growing (default 5)\n"
    "  --login-failures-per-address N\n"
    "                      failed logins from one address within 5 minutes before\n"
    "                      it waits 5 minutes (default 100)\n"
    "  --login-failures-per-account N\n"
    "                      failed logins of one account before every address that\n"
    "                      failed for it waits, 2 s and growing (default 20)\n"
    "                      (logins being checked count too: no more than N are\n"
    "                      checked at once)\n"
    "  --credential-cache N\n"
    "                      users whose verified password the server remembers for\n"
    "                      a day (as a keyed hash, never the password), so that\n"
    "                      their next login skips the slow password hash (default\n"
    "                      100000; 0 turns it off)\n";

constexpr const char kTlsHelp[] =
    "usage: vexa-server tls init --dir DIR [--host NAME ...] [--ip ADDR ...]\n"
    "\n"
    "Makes DIR (if needed, readable by its owner only) and writes into it a\n"
    "server certificate for the names clients reach the server by, signed by\n"
    "DIR's local certificate authority: a new one, or the one DIR holds\n"
    "already (so clients that trust it need nothing new):\n"
    "\n"
    "  ca.pem      the authority: give it to clients (ca_file in sockhub.conf)\n"
    "  ca.key      the authority's key (0600); keep it to issue certificates\n"
    "              again, or delete it\n"
    "  server.pem  for serve --tls-cert\n"
    "  server.key  for serve --tls-key (0600)\n"
    "\n"
    "  --host NAME  a DNS name the certificate is for (\"*.\" first: a wildcard)\n"
    "  --ip ADDR    an IPv4 or IPv6 address it is for\n"
    "               (each may be given again; without either: localhost and\n"
    "               127.0.0.1, for a desk)\n"
    "\n"
    "A client checks the name it connects to, or server_name in its\n"
    "sockhub.conf, against these. Refuses to replace a server.pem or\n"
    "server.key that exists: remove them first to issue a new certificate.\n";

constexpr const char kBackupHelp[] =
    "usage: vexa-server backup [--db PATH] --to FILE [--force]\n"
    "\n"
    "Copies the database into FILE, while a server runs on it or not: the\n"
    "database as it stood at one moment, read through SQLite's online backup\n"
    "a few pages at a time while the server goes on serving. The copy is\n"
    "checked (integrity_check), written to a temporary file beside FILE,\n"
    "synced to disk, then renamed to FILE, readable by its owner only (0600).\n"
    "`restore` puts it back.\n"
    "\n"
    "  --to FILE  where the copy goes (its folder must exist)\n"
    "  --force    replace FILE if it exists; without it, an existing FILE is\n"
    "             refused\n";

constexpr const char kRestoreHelp[] =
    "usage: vexa-server restore --from FILE [--db PATH]\n"
    "\n"
    "Replaces the database with FILE, a copy made by `backup`. Stop the server\n"
    "first: restore takes the server's lock on the database, so it refuses\n"
    "while a server runs, and no server starts until it is done. FILE is\n"
    "checked first (integrity_check, and that it is a database of this server\n"
    "of a schema it reads); a copy that fails leaves the database as it was.\n"
    "What the database stored after the copy was taken is lost.\n";

constexpr const char kUserHelp[] =
    "usage: vexa-server user add    [--db PATH] --id ID --name NAME [--password-file FILE]\n"
    "       vexa-server user passwd [--db PATH] --id ID [--password-file FILE]\n"
    "       vexa-server user rename [--db PATH] --id ID --name NAME\n"
    "       vexa-server user list   [--db PATH]\n"
    "       vexa-server user outbox [--db PATH] --id ID [--clear]\n"
    "       vexa-server user unlock [--db PATH] [--id ID] [--address ADDR]\n"
    "       vexa-server user disable|enable [--db PATH] --id ID\n"
    "       vexa-server user delete [--db PATH] --id ID\n"
    "\n"
    "NAME is UTF-8 and is stored as GBK, at most 63 bytes. The password is the\n"
    "first line of FILE, or is asked for without echo, or is read from standard\n"
    "input when it is not a terminal; it is never given on the command line.\n"
    "A running server on the same database sees every change.\n";

constexpr const char kUserAddHelp[] =
    "usage: vexa-server user add [--db PATH] --id ID --name NAME [--password-file FILE]\n"
    "\n"
    "Adds a user with id ID (1 to 4294967295) and display name NAME (UTF-8,\n"
    "stored as GBK, at most 63 bytes). The password (1 to 63 bytes) is the\n"
    "first line of FILE, or is asked for twice without echo, or is read from\n"
    "standard input when it is not a terminal.\n";

constexpr const char kUserPasswdHelp[] =
    "usage: vexa-server user passwd [--db PATH] --id ID [--password-file FILE]\n"
    "\n"
    "Sets the password of user ID, read as for `user add`.\n";

constexpr const char kUserRenameHelp[] =
    "usage: vexa-server user rename [--db PATH] --id ID --name NAME\n"
    "\n"
    "Sets the display name of user ID. Every account that has the user as a\n"
    "contact gets the new record: at once when online, else at its next login.\n";

constexpr const char kUserListHelp[] =
    "usage: vexa-server user list [--db PATH]\n"
    "\n"
    "Lists the users, one a line, tab-separated: id, name, whether online, the\n"
    "session's last Session/1 and Relay/1 values, data version, contacts, last\n"
    "login (UTC).\n";

constexpr const char kUserOutboxHelp[] =
    "usage: vexa-server user outbox [--db PATH] --id ID [--clear]\n"
    "\n"
    "Shows what waits for user ID's next login, one item a line, tab-separated,\n"
    "in the order the login gets them: id, kind (answer, update, removed: the\n"
    "notices; message), the peer (a message's sender), the code of an answer,\n"
    "the size in bytes; then the totals. Texts are not shown.\n"
    "\n"
    "  --clear  removes all of it instead (a running server sends nothing more\n"
    "           of it) and says how many items went\n";

constexpr const char kMessageHelp[] =
    "usage: vexa-server message [--db PATH] --to ID [--about CONTACT] TEXT\n"
    "\n"
    "Stores a system message (sender kind 0) with TEXT (UTF-8, sent as GBK) for\n"
    "user ID. A running server delivers it within a second if the user is\n"
    "online, otherwise at the user's next login. With --about, the message\n"
    "carries CONTACT as its sender id, so that the client keeps it in that\n"
    "contact's history.\n";

constexpr const char kUserUnlockHelp[] =
    "usage: vexa-server user unlock [--db PATH] [--id ID] [--address ADDR]\n"
    "\n"
    "Clears the login throttle of the running server on the database: the\n"
    "failed logins of user ID from every address (--id), or of every account\n"
    "from the IP address ADDR (--address), or both; with them those of each\n"
    "account and address pair they are part of. The throttle lives in the\n"
    "server's memory: the command stores the unlock in the database, and the\n"
    "server, which polls the database for administration changes, applies it\n"
    "within a second and logs it. Without a running server (none holds the\n"
    "database's lock) there is nothing to clear, and the command says so.\n";

constexpr const char kUserDisableHelp[] =
    "usage: vexa-server user disable|enable [--db PATH] --id ID\n"
    "\n"
    "Disables user ID's logins, or enables them again. A disabled user's login\n"
    "is refused as a wrong password is (status 1, ChatEvent 101), so that the\n"
    "account's state is not told to whoever knows its id; its data stays. A\n"
    "running server closes its session within a second, telling the client\n"
    "first (ChatEvent 112, account disabled).\n";

constexpr const char kUserDeleteHelp[] =
    "usage: vexa-server user delete [--db PATH] --id ID\n"
    "\n"
    "Deletes user ID and everything of it: its profile and password, its\n"
    "contacts, groups, contact requests and what waits for it. Every account\n"
    "that had it as a contact loses it as when the user removes it (the removal\n"
    "notice: at once when online, else at its next login). A running server\n"
    "closes the user's session within a second, telling the client first\n"
    "(ChatEvent 112). The id may be given to a new user afterwards.\n";

constexpr const char kMigrateHelp[] =
    "usage: vexa-server migrate [--db DB]\n"
    "       vexa-server migrate --from sqlite:PATH --to postgres:CONNINFO\n"
    "\n"
    "Brings the database's schema up to this program's version, one step at a\n"
    "time, each in a transaction of its own; a database at a newer version is\n"
    "left untouched and refused. serve does not migrate a PostgreSQL database\n"
    "itself: it refuses to run on an older schema and asks for this command\n"
    "(an SQLite file is brought up to date whenever it is opened). Several\n"
    "servers or commands migrating one database at once take turns.\n"
    "\n"
    "With --from and --to, copies an SQLite server's database whole (users with\n"
    "their passwords, contacts, groups, requests, what waits in the outbox)\n"
    "into an empty PostgreSQL database, in one transaction; a target that\n"
    "holds data already is refused. Stop the server on PATH first.\n";

bool ToGbk(const std::string& utf8, const char* what, std::string* gbk, std::string* error) {
  std::string why;
  if (text::Utf8ToGbk(utf8, gbk, &why)) return true;
  *error = std::string(what) + " is not UTF-8 text that GBK can hold";
  return false;
}

DatabaseName Db(const Parsed& parsed) {
  return ParseDatabaseName(Value(parsed, "--db", kDefaultDb));
}

// The database of the command; `administration` for every command but serve
// (a running server hears of their changes).
std::unique_ptr<Storage> Open(const Parsed& parsed, std::string* error,
                              bool administration = true) {
  try {
    return OpenDatabase(Db(parsed), administration);
  } catch (const StorageError& e) {
    *error = e.what();
    return nullptr;
  }
}

bool ParseHostPort(const std::string& text, std::string* host_out, uint16_t* port_out,
                   std::string* error) {
  const size_t colon = text.rfind(':');
  uint64_t port = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), 65535, &port)) {
    *error = "must be HOST:PORT with a port from 0 to 65535";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  asio::error_code bad;
  asio::ip::make_address(host, bad);
  if (bad) {
    *error = "must be HOST:PORT: " + host + " is not an IP address";
    return false;
  }
  *host_out = host;
  *port_out = static_cast<uint16_t>(port);
  return true;
}

// Each session holds a descriptor. The soft limit is often 1,024 where the
// hard one is far higher: take what the system allows.
void RaiseOpenFileLimit(Logger& log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const unsigned long long before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    VEXA_LOG(log, kWarn, "open file limit stays at %llu", before);
    return;
  }
  VEXA_LOG(log, kInfo, "open file limit raised from %llu to %llu", before,
           static_cast<unsigned long long>(limit.rlim_cur));
}

// serve's flags: whether each takes a value, and its type as a key of a
// settings file (--config itself is not one).
const std::map<std::string, cli::ConfigType>& ServeKeys() {
  using cli::ConfigType;
  static const std::map<std::string, ConfigType> keys = {
      {"--listen", ConfigType::kString},
      {"--db", ConfigType::kString},
      {"--control-socket", ConfigType::kString},
      {"--log-level", ConfigType::kString},
      {"--log-file", ConfigType::kString},
      {"--log-format", ConfigType::kString},
      {"--metrics", ConfigType::kString},
      {"--threads", ConfigType::kInteger},
      {"--rate-limit", ConfigType::kInteger},
      {"--memory-budget", ConfigType::kInteger},
      {"--send-timeout", ConfigType::kInteger},
      {"--max-unauthenticated", ConfigType::kInteger},
      {"--max-unauthenticated-per-address", ConfigType::kInteger},
      {"--login-failures-per-pair", ConfigType::kInteger},
      {"--login-failures-per-address", ConfigType::kInteger},
      {"--login-failures-per-account", ConfigType::kInteger},
      {"--credential-cache", ConfigType::kInteger},
      {"--tls-cert", ConfigType::kString},
      {"--tls-key", ConfigType::kString},
      {"--plain", ConfigType::kBoolean}};
  return keys;
}

// The command line, then the settings file it names under it. How the
// server is reached (--plain, or --tls-cert with --tls-key) is one choice:
// when the command line makes it, the file's part of it is left out.
bool ParseServe(int argc, char** argv, Parsed* parsed, std::string* error) {
  std::map<std::string, bool> allowed = {{"--config", true}};
  for (const auto& [flag, type] : ServeKeys()) allowed[flag] = type != cli::ConfigType::kBoolean;
  if (!Parse(argc, argv, 2, allowed, parsed, error)) return false;
  if (parsed->help || !parsed->values.count("--config")) return true;
  constexpr const char* kTlsChoice[] = {"--plain", "--tls-cert", "--tls-key"};
  bool chosen = false;
  for (const char* flag : kTlsChoice) chosen = chosen || parsed->values.count(flag) != 0;
  if (!cli::MergeConfigFile(Value(*parsed, "--config"), ServeKeys(), parsed, error)) return false;
  if (chosen) {
    for (const char* flag : kTlsChoice) {
      if (parsed->origins.erase(flag) != 0) parsed->values.erase(flag);
    }
  }
  return true;
}

int Serve(int argc, char** argv) {
  Parsed parsed;
  std::string error;
  if (!ParseServe(argc, argv, &parsed, &error)) return Usage("serve", error);
  if (parsed.help) {
    std::fputs(kServeHelp, stdout);
    return 0;
  }
  if (!parsed.positional.empty()) return Usage("serve", "unexpected " + parsed.positional[0]);
  const auto bad = [&](const std::string& flag, const std::string& what) {
    return Usage("serve", Named(parsed, flag) + " " + what);
  };
  ServeOptions options;
  if (!ParseHostPort(Value(parsed, "--listen", "127.0.0.1:7700"), &options.host, &options.port,
                     &error)) {
    return bad("--listen", error);
  }
  std::string metrics_host;
  uint16_t metrics_port = 0;
  const bool metrics = parsed.values.count("--metrics") != 0;
  if (metrics && !ParseHostPort(Value(parsed, "--metrics"), &metrics_host, &metrics_port, &error)) {
    return bad("--metrics", error);
  }
  LogLevel level = LogLevel::kInfo;
  if (!ParseLogLevel(Value(parsed, "--log-level", "info"), &level)) {
    return bad("--log-level", "must be debug, info, warn, error or off");
  }
  LogFormat log_format = LogFormat::kText;
  if (!ParseLogFormat(Value(parsed, "--log-format", "text"), &log_format)) {
    return bad("--log-format", "must be text or json");
  }
  if (parsed.values.count("--log-file") && Value(parsed, "--log-file").empty()) {
    return bad("--log-file", "must name a file");
  }
  uint64_t number = 0;
  if (parsed.values.count("--threads")) {
    if (!ParseNumber(Value(parsed, "--threads"), 1024, &number) || number == 0) {
      return bad("--threads", "must be a number from 1 to 1024");
    }
    options.threads = static_cast<unsigned>(number);
  }
  if (parsed.values.count("--rate-limit")) {
    if (!ParseNumber(Value(parsed, "--rate-limit"), 100000000, &number)) {
      return bad("--rate-limit", "must be a number");
    }
    options.session.rate = static_cast<uint32_t>(number);
    options.session.burst = static_cast<uint32_t>(2 * number);
  }
  if (parsed.values.count("--memory-budget")) {
    if (!ParseNumber(Value(parsed, "--memory-budget"), 1 << 20, &number)) {
      return bad("--memory-budget", "must be a number of MiB up to 1048576");
    }
    options.session.memory_budget = static_cast<size_t>(number) << 20;
  }
  if (parsed.values.count("--send-timeout")) {
    if (!ParseNumber(Value(parsed, "--send-timeout"), 86400, &number)) {
      return bad("--send-timeout", "must be a number of seconds up to 86400");
    }
    options.session.send_timeout = std::chrono::seconds(number);
  }
  for (const auto& [flag, value] :
       {std::pair{"--max-unauthenticated", &options.max_unauthenticated},
        std::pair{"--max-unauthenticated-per-address", &options.max_unauthenticated_per_address}}) {
    if (!parsed.values.count(flag)) continue;
    if (!ParseNumber(Value(parsed, flag), 100000000, &number) || number == 0) {
      return bad(flag, "must be a number from 1 to 100000000");
    }
    *value = static_cast<size_t>(number);
  }
  LoginGuardOptions& guard = options.session.login_guard;
  for (const auto& [flag, value] :
       {std::pair{"--login-failures-per-pair", &guard.pair_failures},
        std::pair{"--login-failures-per-address", &guard.address_failures},
        std::pair{"--login-failures-per-account", &guard.account_failures}}) {
    if (!parsed.values.count(flag)) continue;
    if (!ParseNumber(Value(parsed, flag), 1000000000, &number) || number == 0) {
      return bad(flag, "must be a number from 1 to 1000000000");
    }
    *value = static_cast<int>(number);
  }
  if (parsed.values.count("--credential-cache")) {
    if (!ParseNumber(Value(parsed, "--credential-cache"), 100000000, &number)) {
      return bad("--credential-cache", "must be a number from 0 to 100000000");
    }
    options.session.credential_cache.capacity = static_cast<size_t>(number);
  }

  const bool plain = parsed.values.count("--plain") != 0;
  const bool has_cert = parsed.values.count("--tls-cert") != 0;
  const bool has_key = parsed.values.count("--tls-key") != 0;
  if (plain && (has_cert || has_key)) {
    return Usage("serve", Named(parsed, "--plain") + " and " +
                              Named(parsed, has_cert ? "--tls-cert" : "--tls-key") +
                              " exclude each other");
  }
  if (!plain && !(has_cert && has_key)) {
    return Usage("serve",
                 has_cert || has_key
                     ? "TLS needs both --tls-cert FILE and --tls-key FILE"
                     : "give --tls-cert FILE and --tls-key FILE (made by `vexa-server tls init "
                       "--dir DIR`), or --plain to serve without TLS");
  }
  if (!plain) {
    options.tls = TlsContext::Load(Value(parsed, "--tls-cert"), Value(parsed, "--tls-key"), &error);
    if (options.tls == nullptr) return Failed(error);
  }

  Logger log(level);
  log.set_format(log_format);
  if (parsed.values.count("--log-file") && !log.OpenFile(Value(parsed, "--log-file"), &error)) {
    return Failed(error);
  }
  const DatabaseName db = Db(parsed);
  options.database = Value(parsed, "--db", kDefaultDb);
  options.version = VEXA_VERSION;
  options.control_socket = Value(parsed, "--control-socket");
  if (options.control_socket.empty() && !db.sqlite()) {
    VEXA_LOG(log, kInfo,
             "no control socket: give --control-socket PATH to have status, sessions and kick "
             "on a PostgreSQL database");
  } else if (options.control_socket.empty()) {
    options.control_socket = DefaultControlSocket(db.location);
    // A database deep in the file system: served all the same, without the
    // socket (one asked for by name that does not fit is an error).
    if (!ControlSocket::Fits(options.control_socket)) {
      VEXA_LOG(log, kWarn,
               "no control socket: %s is too long for a Unix socket; give --control-socket "
               "PATH to have status, sessions and kick",
               options.control_socket.c_str());
      options.control_socket.clear();
    }
  }
  // SIGINT, SIGTERM and SIGHUP are taken by this thread alone, with sigwait
  // below: blocked here, before any other thread exists, every thread the
  // server makes inherits the block, so none is ever interrupted and no
  // handler runs in signal context. Their dispositions go back to the
  // default first: a signal ignored by our parent (nohup, a background job
  // of a shell) would be dropped rather than waited for.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(s, SIG_DFL);
    sigaddset(&stop_signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Held to the end: a second server on this SQLite file is refused.
  std::unique_ptr<ServerLock> lock;
  if (db.sqlite()) {
    lock = ServerLock::Take(db.location, &error);
    if (lock == nullptr) return Failed(error);
  }
  // Up before the database is opened, so that a health check sees the
  // start (a migration, a database locked for a while) as such; down only
  // when the process ends.
  Health health;
  std::unique_ptr<MetricsEndpoint> endpoint;
  if (metrics) {
    endpoint = MetricsEndpoint::Start(metrics_host, metrics_port, health, VEXA_VERSION, &error);
    if (endpoint == nullptr) return Failed(error);
    asio::ip::tcp::endpoint bound(asio::ip::make_address(metrics_host), endpoint->port());
    VEXA_LOG(log, kInfo, "metrics on %s (/metrics, /healthz)", FormatEndpoint(bound).c_str());
  }
  std::unique_ptr<Storage> storage = Open(parsed, &error, /*administration=*/false);
  if (storage == nullptr) return Failed(error);
  // Reads beside the writer on a connection of their own (under WAL an
  // SQLite reader neither waits for the writer nor makes it wait). A private
  // in-memory database has none, and PostgreSQL has none yet: all of their
  // work goes to the committer (Hub::reads falls back to it).
  std::unique_ptr<Storage> reads;
  if (db.sqlite() && db.location != ":memory:") {
    try {
      reads = OpenSqliteReader(db.location);
    } catch (const StorageError& e) {
      return Failed(e.what());
    }
  }
  if (db.sqlite()) {
    for (const std::string& warning : DatabaseModeWarnings(db.location)) {
      VEXA_LOG(log, kWarn, "%s", warning.c_str());
    }
  }
  // A client gone mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit(log);
  auto server = std::make_unique<Server>(*storage, log, options, reads.get(), &health);
  try {
    server->Start();
  } catch (const std::system_error& e) {
    return Failed("cannot listen on " + Value(parsed, "--listen", "127.0.0.1:7700") + ": " +
                  e.what());
  } catch (const StorageError& e) {
    return Failed(e.what());
  } catch (const std::runtime_error& e) {
    return Failed(e.what());  // the control socket
  }
  // Its figures exist once it has started; it is let go before it goes.
  if (endpoint != nullptr) endpoint->Attach(server.get());
  const std::string where = FormatEndpoint(server->endpoint());
  std::printf("listening on %s\n", where.c_str());
  std::fflush(stdout);
  if (parsed.values.count("--config")) {
    VEXA_LOG(log, kInfo, "settings read from %s", Value(parsed, "--config").c_str());
  }
  VEXA_LOG(log, kInfo, "listening on %s, database %s, %s", where.c_str(),
           Value(parsed, "--db", kDefaultDb).c_str(),
           plain ? "plain TCP (no TLS)" : ("TLS with " + Value(parsed, "--tls-cert")).c_str());

  NotifyReady("listening on " + where);

  // SIGHUP: the log file is opened again (after a rotation moved it away),
  // the certificate and key are read again (a rotation needs no restart;
  // new connections use them), and the server goes on.
  for (;;) {
    int signal_number = 0;
    if (sigwait(&stop_signals, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) {
      NotifyStopping();
      VEXA_LOG(log, kInfo, "signal %d: shutting down", signal_number);
      break;
    }
    NotifyReloading();
    if (log.has_file()) {
      if (log.Reopen(&error)) {
        VEXA_LOG(log, kInfo, "SIGHUP: log file %s reopened", Value(parsed, "--log-file").c_str());
      } else {
        VEXA_LOG(log, kError, "SIGHUP: the log stays in the file it was in: %s", error.c_str());
      }
    }
    if (plain) {
      VEXA_LOG(log, kInfo, "SIGHUP: plain TCP, no certificate to read again");
    } else if (std::shared_ptr<TlsContext> tls = TlsContext::Load(
                   Value(parsed, "--tls-cert"), Value(parsed, "--tls-key"), &error)) {
      server->ReloadTls(std::move(tls));
      VEXA_LOG(log, kInfo,
               "SIGHUP: certificate %s and its key read again; new connections use them",
               Value(parsed, "--tls-cert").c_str());
    } else {
      VEXA_LOG(log, kError, "SIGHUP: the certificate stays as it was: %s", error.c_str());
    }
    NotifyReady("listening on " + where);
  }
  server->Stop();
  if (endpoint != nullptr) endpoint->Attach(nullptr);
  server.reset();
  storage.reset();
  return 0;
}

int User(int argc, char** argv) {
  const std::string verb = argc > 2 ? argv[2] : "";
  const std::map<std::string, const char*> helps = {
      {"add", kUserAddHelp},         {"passwd", kUserPasswdHelp},  {"rename", kUserRenameHelp},
      {"list", kUserListHelp},       {"outbox", kUserOutboxHelp},  {"unlock", kUserUnlockHelp},
      {"disable", kUserDisableHelp}, {"enable", kUserDisableHelp}, {"delete", kUserDeleteHelp}};
  const auto help = helps.find(verb);
  if (help == helps.end()) {
    if (verb == "--help" || verb == "-h" || verb == "help") {
      std::fputs(kUserHelp, stdout);
      return 0;
    }
    return Usage("user", verb.empty() ? "user needs a verb" : "unknown verb " + verb);
  }
  std::map<std::string, bool> allowed = {{"--db", true}};
  if (verb != "list") allowed["--id"] = true;
  if (verb == "unlock") allowed["--address"] = true;
  if (verb == "add" || verb == "rename") allowed["--name"] = true;
  if (verb == "add" || verb == "passwd") allowed["--password-file"] = true;
  if (verb == "outbox") allowed["--clear"] = false;

  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 3, allowed, &parsed, &error)) return Usage("user " + verb, error);
  if (parsed.help) {
    std::fputs(help->second, stdout);
    return 0;
  }
  if (!parsed.positional.empty())
    return Usage("user " + verb, "unexpected " + parsed.positional[0]);

  uint32_t id = 0;
  if (verb != "list" && !ParseId(parsed, "--id", verb != "unlock", &id, &error)) {
    return Usage("user " + verb, error);
  }
  const std::string address = Value(parsed, "--address");
  if (verb == "unlock" && id == 0 && address.empty()) {
    return Usage("user " + verb, "give --id ID, --address ADDR or both");
  }
  std::string name;
  if (verb == "add" || verb == "rename") {
    if (!parsed.values.count("--name")) return Usage("user " + verb, "--name is required");
    if (!ToGbk(Value(parsed, "--name"), "--name", &name, &error)) return Failed(error);
  }
  std::string password;
  // Wiped however the command ends.
  const struct WipeAtEnd {
    std::string* text;
    ~WipeAtEnd() { secret::Wipe(text); }
  } wipe_password{&password};
  if ((verb == "add" || verb == "passwd") &&
      !ReadPassword(parsed, verb == "add", &password, &error)) {
    return Failed(error);
  }

  std::unique_ptr<Storage> storage = Open(parsed, &error);
  if (storage == nullptr) return Failed(error);
  bool ok = true;
  if (verb == "add") {
    ok = AddUser(*storage, id, name, password, &error);
  } else if (verb == "passwd") {
    ok = ChangePassword(*storage, id, password, &error);
  } else if (verb == "rename") {
    ok = RenameUser(*storage, id, name, &error);
  } else if (verb == "disable" || verb == "enable") {
    ok = SetUserDisabled(*storage, id, verb == "disable", &error);
    if (ok) {
      std::printf("user %u %sd%s\n", id, verb.c_str(),
                  verb == "disable" ? ": a running server closes its session within a second" : "");
    }
  } else if (verb == "delete") {
    size_t contacts = 0;
    ok = DeleteUser(*storage, id, &contacts, &error);
    if (ok) std::printf("user %u deleted; %zu accounts lose it as a contact\n", id, contacts);
  } else if (verb == "outbox" && parsed.values.count("--clear")) {
    size_t removed = 0;
    ok = ClearOutbox(*storage, id, &removed, &error);
    if (ok) std::printf("removed %zu items waiting for user %u\n", removed, id);
  } else if (verb == "outbox") {
    ok = ShowOutbox(*storage, id, std::cout, &error);
  } else if (verb == "unlock") {
    if (Db(parsed).sqlite() && !ServerLock::Held(Db(parsed).location)) {
      // The throttle lives in a server's memory: with none, nothing waits.
      std::printf("no server runs on this database: there is nothing to unlock\n");
    } else {
      ok = StoreUnlock(*storage, id, address, &error);
      if (ok) std::printf("unlock stored: the running server applies it within a second\n");
    }
  } else {
    try {
      ListUsers(*storage, std::cout);
    } catch (const StorageError& e) {
      ok = false;
      error = e.what();
    }
  }
  std::fill(password.begin(), password.end(), '\0');
  return ok ? 0 : Failed(error);
}

int Message(int argc, char** argv) {
  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 2, {{"--db", true}, {"--to", true}, {"--about", true}}, &parsed, &error)) {
    return Usage("message", error);
  }
  if (parsed.help) {
    std::fputs(kMessageHelp, stdout);
    return 0;
  }
  uint32_t to = 0;
  uint32_t about = 0;
  if (!ParseId(parsed, "--to", true, &to, &error) ||
      !ParseId(parsed, "--about", false, &about, &error)) {
    return Usage("message", error);
  }
  if (parsed.positional.size() != 1) return Usage("message", "give the TEXT as one argument");
  std::string text;
  if (!ToGbk(parsed.positional[0], "TEXT", &text, &error)) return Failed(error);
  std::unique_ptr<Storage> storage = Open(parsed, &error);
  if (storage == nullptr) return Failed(error);
  return SendSystemMessage(*storage, to, about, text, &error) ? 0 : Failed(error);
}

int Tls(int argc, char** argv) {
  const std::string verb = argc > 2 ? argv[2] : "";
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::fputs(kTlsHelp, stdout);
    return 0;
  }
  if (verb != "init")
    return Usage("tls", verb.empty() ? "tls needs a verb" : "unknown verb " + verb);
  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 3, {{"--dir", true}, {"--host", true}, {"--ip", true}}, &parsed, &error)) {
    return Usage("tls", error);
  }
  if (parsed.help) {
    std::fputs(kTlsHelp, stdout);
    return 0;
  }
  if (!parsed.positional.empty()) return Usage("tls", "unexpected " + parsed.positional[0]);
  const std::string dir = Value(parsed, "--dir");
  if (dir.empty()) return Usage("tls", "--dir is required");
  ServerNames names;
  if (parsed.all.count("--host") || parsed.all.count("--ip")) {
    names.hosts = parsed.all["--host"];
    names.ips = parsed.all["--ip"];
  }
  for (const std::string& host : names.hosts) {
    if (!ValidHostName(host, &error)) return Usage("tls", "--host: " + error);
  }
  for (const std::string& ip : names.ips) {
    if (!ValidIpAddress(ip)) return Usage("tls", "--ip: not an IPv4 or IPv6 address: " + ip);
  }
  bool made_authority = false;
  if (!InitLocalAuthority(dir, names, &made_authority, &error)) return Failed(error);
  const LocalAuthorityFiles files = LocalAuthorityPaths(dir);
  std::string list;
  for (const auto* group : {&names.hosts, &names.ips}) {
    for (const std::string& name : *group) list += (list.empty() ? "" : ", ") + name;
  }
  if (made_authority) {
    std::printf("wrote %s, %s, %s, %s\n", files.ca_certificate.c_str(), files.ca_key.c_str(),
                files.server_certificate.c_str(), files.server_key.c_str());
  } else {
    std::printf("wrote %s, %s, signed by the authority already there (%s)\n",
                files.server_certificate.c_str(), files.server_key.c_str(),
                files.ca_certificate.c_str());
  }
  std::printf("the certificate is for %s\n", list.c_str());
  return 0;
}

int Backup(int argc, char** argv) {
  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 2, {{"--db", true}, {"--to", true}, {"--force", false}}, &parsed,
             &error)) {
    return Usage("backup", error);
  }
  if (parsed.help) {
    std::fputs(kBackupHelp, stdout);
    return 0;
  }
  if (!parsed.positional.empty()) return Usage("backup", "unexpected " + parsed.positional[0]);
  const std::string to = Value(parsed, "--to");
  if (to.empty()) return Usage("backup", "--to FILE is required");
  if (!Db(parsed).sqlite()) {
    return Failed("backup copies SQLite databases: back up a PostgreSQL database with pg_dump");
  }
  const std::string db = Db(parsed).location;
  BackupOptions options;
  options.replace = parsed.values.count("--force") != 0;
  BackupSummary summary;
  const auto started = std::chrono::steady_clock::now();
  if (!BackupDatabase(db, to, options, &summary, &error)) return Failed(error);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("backed up %s to %s: %lld users, %lld items waiting, %lld KiB, in %.1f s\n",
              db.c_str(), to.c_str(), static_cast<long long>(summary.users),
              static_cast<long long>(summary.outbox_items),
              static_cast<long long>(summary.bytes / 1024), took.count());
  return 0;
}

int Restore(int argc, char** argv) {
  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 2, {{"--db", true}, {"--from", true}}, &parsed, &error)) {
    return Usage("restore", error);
  }
  if (parsed.help) {
    std::fputs(kRestoreHelp, stdout);
    return 0;
  }
  if (!parsed.positional.empty()) return Usage("restore", "unexpected " + parsed.positional[0]);
  const std::string from = Value(parsed, "--from");
  if (from.empty()) return Usage("restore", "--from FILE is required");
  if (!Db(parsed).sqlite()) {
    return Failed("restore copies SQLite databases: restore a PostgreSQL dump with pg_restore");
  }
  const std::string db = Db(parsed).location;
  // Held to the end: no server starts on the database while it is replaced.
  std::unique_ptr<ServerLock> lock = ServerLock::Take(db, &error);
  if (lock == nullptr) {
    return Failed(ServerLock::Held(db) ? "a server runs on " + db + ": stop it first" : error);
  }
  BackupSummary summary;
  if (!RestoreDatabase(from, db, BackupOptions(), &summary, &error)) return Failed(error);
  std::printf("restored %s from %s: %lld users, %lld items waiting\n", db.c_str(), from.c_str(),
              static_cast<long long>(summary.users), static_cast<long long>(summary.outbox_items));
  return 0;
}

int Migrate(int argc, char** argv) {
  Parsed parsed;
  std::string error;
  if (!Parse(argc, argv, 2, {{"--db", true}, {"--from", true}, {"--to", true}}, &parsed, &error)) {
    return Usage("migrate", error);
  }
  if (parsed.help) {
    std::fputs(kMigrateHelp, stdout);
    return 0;
  }
  if (!parsed.positional.empty()) return Usage("migrate", "unexpected " + parsed.positional[0]);
  if (parsed.values.count("--from") || parsed.values.count("--to")) {
    const DatabaseName from = ParseDatabaseName(Value(parsed, "--from"));
    const DatabaseName to = ParseDatabaseName(Value(parsed, "--to"));
    if (parsed.values.count("--db") || Value(parsed, "--from").empty() ||
        Value(parsed, "--to").empty() || !from.sqlite() || to.sqlite()) {
      return Usage("migrate",
                   "a copy takes --from sqlite:PATH and --to postgres:CONNINFO (or a URI), "
                   "without --db");
    }
    CopySummary copied;
    if (!CopySqliteToPostgres(from.location, to.location, &copied, &error)) return Failed(error);
    std::printf(
        "copied %s: %lld users, %lld contact entries, %lld groups, %lld requests, %lld "
        "items waiting, %lld broadcasts\n",
        from.location.c_str(), static_cast<long long>(copied.users),
        static_cast<long long>(copied.contacts), static_cast<long long>(copied.groups),
        static_cast<long long>(copied.requests), static_cast<long long>(copied.outbox),
        static_cast<long long>(copied.broadcasts));
    return 0;
  }
  std::string summary;
  if (!MigrateDatabase(Db(parsed), &summary, &error)) return Failed(error);
  std::printf("%s\n", summary.c_str());
  return 0;
}

}  // namespace

int RunCli(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "serve") return Serve(argc, argv);
    if (command == "user") return User(argc, argv);
    if (command == "message") return Message(argc, argv);
    if (command == "broadcast") return cli::BroadcastCommand(argc, argv);
    if (command == "status") return cli::Status(argc, argv);
    if (command == "sessions") return cli::Sessions(argc, argv);
    if (command == "kick") return cli::Kick(argc, argv);
    if (command == "tls") return Tls(argc, argv);
    if (command == "backup") return Backup(argc, argv);
    if (command == "restore") return Restore(argc, argv);
    if (command == "migrate") return Migrate(argc, argv);
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("vexa-server %s\n", VEXA_VERSION);
    return 0;
  }
  return Usage("", command.empty() ? "no command given" : "unknown command " + command);
}

}  // namespace vexa::server
