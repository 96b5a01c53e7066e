// The command line of vexa: what it is given, checked before anything starts.
// The password is deliberately not among the options (see password.h).
#ifndef VEXA_TOOLS_VEXA_OPTIONS_H_
#define VEXA_TOOLS_VEXA_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::cli {

struct Options {
  std::string host;  // as given: dotted IPv4 or a name
  uint16_t port = 0;
  uint32_t user_id = 0;
  std::string data_dir;       // empty: the default (DefaultDataDir)
  std::string password_file;  // empty: VEXA_PASSWORD or a prompt
  std::string library;        // empty: the library's name, found beside vexa
  bool json = false;
  bool help = false;
  bool version = false;   // --version: print it and exit
  bool no_color = false;  // --no-color: plain text even on a colour terminal
};

// The server's port when --server names a host alone.
constexpr uint16_t kDefaultPort = 7700;

// Parses argv[1..]; on a mistake returns nothing and a sentence in *error.
std::optional<Options> ParseOptions(const std::vector<std::string_view>& args, std::string* error);

// The usage text printed by --help.
std::string Usage();

// Strict decimal numbers: digits only, no sign or spaces, in range.
std::optional<uint32_t> ParseUserId(std::string_view text);  // 1..4294967295
std::optional<uint32_t> ParseU32(std::string_view text);     // 0..4294967295
std::optional<int32_t> ParseGroupId(std::string_view text);  // -2147483648..2147483647

// HOST:PORT with a port of 1..65535, or HOST alone for kDefaultPort.
bool ParseEndpoint(std::string_view text, std::string* host, uint16_t* port, std::string* error);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_OPTIONS_H_
