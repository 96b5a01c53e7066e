// A command's settings from a TOML file (`serve --config FILE`): each key is
// one of the command's flags without its leading dashes, read into the same
// values the command line fills, with where each came from so that a bad
// value is reported at its file, line and key.
#ifndef VEXA_SERVER_ADMIN_CLI_CONFIG_H_
#define VEXA_SERVER_ADMIN_CLI_CONFIG_H_

#include <map>
#include <string>

#include "server/admin/cli_flags.h"

namespace vexa::server::cli {

// What a key's value must be in the file. A boolean key stands for a flag
// without a value: true gives the flag, false leaves it out.
enum class ConfigType { kString, kInteger, kBoolean };

// Reads the TOML file at `path` and, for each key whose flag the command
// line did not give (those already in parsed->values win), stores its value
// in parsed->values as the command line would (an integer as its decimal
// text) and its place in parsed->origins. `keys` maps each allowed flag
// ("--threads") to its type. False with one line in *error, naming the file
// and where it can the line and the key, for a file that cannot be read, a
// file that is not TOML, a key that is not allowed (tables included) and a
// value of the wrong type; *parsed is then unchanged.
bool MergeConfigFile(const std::string& path, const std::map<std::string, ConfigType>& keys,
                     Parsed* parsed, std::string* error);

}  // namespace vexa::server::cli

#endif  // VEXA_SERVER_ADMIN_CLI_CONFIG_H_
