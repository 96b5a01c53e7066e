// Parsing of vexa-server's flags and the messages of a wrong command line.
#include "server/admin/cli_flags.h"

#include <cstdio>

namespace vexa::server::cli {

bool Parse(int argc, char** argv, int first, const std::map<std::string, bool>& allowed,
           Parsed* parsed, std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed->help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      parsed->positional.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto option = allowed.find(arg);
    if (option == allowed.end()) {
      *error = "unknown option " + arg;
      return false;
    }
    if (option->second && !has_value) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!option->second && has_value) {
      *error = arg + " takes no value";
      return false;
    }
    parsed->values[arg] = value;
    parsed->all[arg].push_back(value);
  }
  return true;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

bool ParseId(const Parsed& parsed, const char* option, bool required, uint32_t* id,
             std::string* error) {
  const auto it = parsed.values.find(option);
  if (it == parsed.values.end()) {
    if (required) *error = std::string(option) + " is required";
    return !required;
  }
  uint64_t value = 0;
  if (!ParseNumber(it->second, 0xFFFFFFFFu, &value)) {
    *error = std::string(option) + " must be a number from 0 to 4294967295";
    return false;
  }
  *id = static_cast<uint32_t>(value);
  return true;
}

std::string Value(const Parsed& parsed, const char* option, const char* fallback) {
  const auto it = parsed.values.find(option);
  return it == parsed.values.end() ? fallback : it->second;
}

std::string Named(const Parsed& parsed, const std::string& option) {
  const auto origin = parsed.origins.find(option);
  if (origin == parsed.origins.end()) return option;
  return origin->second + ": " + option.substr(2);
}

int Usage(const std::string& command, const std::string& error) {
  const std::string help =
      command.empty() ? "vexa-server --help" : "vexa-server " + command + " --help";
  std::fprintf(stderr, "vexa-server: %s (see `%s`)\n", error.c_str(), help.c_str());
  return 2;
}

int Failed(const std::string& error) {
  std::fprintf(stderr, "vexa-server: %s\n", error.c_str());
  return 1;
}

}  // namespace vexa::server::cli
