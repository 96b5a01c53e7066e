// Parsing and checking vexa's command line.
#include "tools/vexa/options.h"

#include <charconv>

namespace vexa::cli {

namespace {

template <typename T>
std::optional<T> ParseDecimal(std::string_view text, T minimum) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  const bool negative = text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < minimum) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint32_t> ParseUserId(std::string_view text) {
  if (!text.empty() && text[0] == '-') return std::nullopt;
  return ParseDecimal<uint32_t>(text, 1);
}

std::optional<uint32_t> ParseU32(std::string_view text) {
  if (!text.empty() && text[0] == '-') return std::nullopt;
  return ParseDecimal<uint32_t>(text, 0);
}

std::optional<int32_t> ParseGroupId(std::string_view text) {
  return ParseDecimal<int32_t>(text, INT32_MIN);
}

bool ParseEndpoint(std::string_view text, std::string* host, uint16_t* port, std::string* error) {
  if (!text.empty() && text[0] == '[') {
    *error = "the transport speaks IPv4 only: give HOST:PORT with an IPv4 address or name";
    return false;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos && !text.empty()) {
    *host = std::string(text);
    *port = kDefaultPort;
    return true;
  }
  if (colon == std::string_view::npos || colon == 0) {
    *error = "--server wants HOST:PORT or HOST, as in 127.0.0.1:7700";
    return false;
  }
  const std::optional<uint32_t> number = ParseU32(text.substr(colon + 1));
  if (!number || *number == 0 || *number > 65535) {
    *error = "the port in --server must be a number from 1 to 65535";
    return false;
  }
  *host = std::string(text.substr(0, colon));
  *port = static_cast<uint16_t>(*number);
  return true;
}

std::optional<Options> ParseOptions(const std::vector<std::string_view>& args, std::string* error) {
  Options options;
  bool have_server = false;
  bool have_user = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    if (const size_t eq = name.find('=');
        name.substr(0, 2) == "--" && eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The value of an option: after '=' or the next argument.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      *error = std::string(name) + " needs a value";
      return std::nullopt;
    };
    const auto flag = [&]() {
      if (!inline_value) return true;
      *error = std::string(name) + " takes no value";
      return false;
    };
    if (name == "--help" || name == "-h") {
      if (!flag()) return std::nullopt;
      options.help = true;
    } else if (name == "--version") {
      if (!flag()) return std::nullopt;
      options.version = true;
    } else if (name == "--json") {
      if (!flag()) return std::nullopt;
      options.json = true;
    } else if (name == "--no-color") {
      if (!flag()) return std::nullopt;
      options.no_color = true;
    } else if (name == "--server") {
      const auto v = value();
      if (!v || !ParseEndpoint(*v, &options.host, &options.port, error)) return std::nullopt;
      have_server = true;
    } else if (name == "--user") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto id = ParseUserId(*v);
      if (!id) {
        *error = "--user wants a user id, a number from 1 to 4294967295";
        return std::nullopt;
      }
      options.user_id = *id;
      have_user = true;
    } else if (name == "--data-dir" || name == "--password-file" || name == "--library") {
      const auto v = value();
      if (!v) return std::nullopt;
      if (v->empty()) {
        *error = std::string(name) + " needs a non-empty value";
        return std::nullopt;
      }
      (name == "--data-dir"        ? options.data_dir
       : name == "--password-file" ? options.password_file
                                   : options.library) = std::string(*v);
    } else if (name == "--password" || name == "-p") {
      *error =
          "a password is never taken from the command line (other users can read it there); "
          "use --password-file FILE, the environment variable VEXA_PASSWORD, or the prompt";
      return std::nullopt;
    } else {
      *error = "unknown argument \"" + std::string(args[i]) + "\"";
      return std::nullopt;
    }
  }
  if (options.help || options.version) return options;
  if (!have_server || !have_user) {
    *error = have_server ? "--user ID is required" : "--server HOST:PORT is required";
    return std::nullopt;
  }
  return options;
}

std::string Usage() {
  return "usage: vexa --server HOST[:PORT] --user ID [--data-dir DIR] [--password-file FILE]\n"
         "            [--json] [--no-color] [--library FILE]\n"
         "\n"
         "A command-line messenger: connects to the server, logs in as user ID and takes\n"
         "commands (type help once logged in).\n"
         "\n"
         "  --server HOST[:PORT]  the server (IPv4 address or name; port 7700 unless given)\n"
         "  --user ID             your user id\n"
         "  --data-dir DIR        where the account's local files live (created if\n"
         "                        missing; default: $XDG_DATA_HOME/vexa, ~/.local/share/vexa\n"
         "                        or, on Windows, %LOCALAPPDATA%\\vexa)\n"
         "  --password-file FILE  read the password from the first line of FILE\n"
         "  --json                one JSON object per line for every event and result;\n"
         "                        commands from standard input; exit 0 on quit or its end\n"
         "  --no-color            no colours, also on a terminal that has them (so does\n"
         "                        the environment variable NO_COLOR)\n"
         "  --library FILE        the messenger library to load (default: the one\n"
         "                        installed beside vexa)\n"
         "  --version             print the version and exit\n"
         "\n"
         "The password comes from --password-file, else from the environment variable\n"
         "VEXA_PASSWORD, else from a prompt on the terminal (not echoed).\n"
         "\n"
         "The connection speaks TLS and checks the server's certificate against the\n"
         "system's trust store, unless the transport's settings say otherwise: the file\n"
         "the environment variable SOCKHUB_CONF names, else sockhub.conf beside the\n"
         "transport library. \"ca_file = /path/ca.pem\" trusts a desk server's\n"
         "authority; \"tls = off\" speaks plain TCP (a server started with --plain).\n"
         "A lost connection is made again by itself, with a growing wait.\n";
}

}  // namespace vexa::cli
