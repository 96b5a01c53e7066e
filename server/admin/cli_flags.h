// The flags of vexa-server's commands: `--name value` or `--name=value`
// parsed against the names a command allows, numbers and user ids read from
// them, and the usage and failure messages with the exit codes they give.
#ifndef VEXA_SERVER_ADMIN_CLI_FLAGS_H_
#define VEXA_SERVER_ADMIN_CLI_FLAGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa::server::cli {

struct Parsed {
  std::map<std::string, std::string> values;            // the last value of each option
  std::map<std::string, std::vector<std::string>> all;  // every value, in order
  // For the values read from a settings file: "FILE:LINE" of each, by flag.
  std::map<std::string, std::string> origins;
  std::vector<std::string> positional;
  bool help = false;
};

// Options are `--name value` or `--name=value`; the allowed names and
// whether each takes a value are given. Anything else is an error.
bool Parse(int argc, char** argv, int first, const std::map<std::string, bool>& allowed,
           Parsed* parsed, std::string* error);

// A decimal number of at most `max`, nothing else.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value);

// The 32-bit user id given as `option`; false with the error when it is
// missing though `required`, or not such a number.
bool ParseId(const Parsed& parsed, const char* option, bool required, uint32_t* id,
             std::string* error);

// The value given as `option`, or `fallback`.
std::string Value(const Parsed& parsed, const char* option, const char* fallback = "");

// How an error names where `option`'s value came from: the flag itself
// ("--threads") when given on the command line, "FILE:LINE: threads" when
// read from a settings file.
std::string Named(const Parsed& parsed, const std::string& option);

// The error on standard error, in one line that points at the help of
// `command` ("serve", "user add"; "" for the program's); returns 2.
int Usage(const std::string& command, const std::string& error);
// The error on standard error; returns 1.
int Failed(const std::string& error);

}  // namespace vexa::server::cli

#endif  // VEXA_SERVER_ADMIN_CLI_FLAGS_H_
