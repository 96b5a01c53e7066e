// Settings files read with toml11: flat key/value pairs checked against the
// command's flags and folded into its parsed command line.
#include "server/admin/cli_config.h"

#include <toml.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vexa::server::cli {
namespace {

const char* TypeName(const toml::value& value) {
  switch (value.type()) {
    case toml::value_t::boolean:
      return "a boolean";
    case toml::value_t::integer:
      return "an integer";
    case toml::value_t::floating:
      return "a floating-point number";
    case toml::value_t::string:
      return "a string";
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time:
      return "a date or time";
    case toml::value_t::array:
      return "an array";
    case toml::value_t::table:
      return "a table";
    default:
      return "empty";
  }
}

const char* Wanted(ConfigType type) {
  switch (type) {
    case ConfigType::kString:
      return "a string";
    case ConfigType::kInteger:
      return "an integer";
    case ConfigType::kBoolean:
      return "true or false";
  }
  return "";
}

// toml11's message is several lines with a picture of the place; the first
// line, without its "[error] toml::function:" head, says what is wrong.
std::string FirstLineOf(const std::string& message) {
  std::string line = message.substr(0, message.find('\n'));
  if (line.rfind("[error] ", 0) == 0) line = line.substr(8);
  if (line.rfind("toml::", 0) == 0) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) line = line.substr(colon + 2);
  }
  return line;
}

}  // namespace

bool MergeConfigFile(const std::string& path, const std::map<std::string, ConfigType>& keys,
                     Parsed* parsed, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  toml::value root;
  try {
    root = toml::parse(in, path);
  } catch (const toml::syntax_error& e) {
    *error = path + ":" + std::to_string(e.location().line()) +
             ": not valid TOML: " + FirstLineOf(e.what());
    return false;
  } catch (const std::exception& e) {
    *error = path + ": cannot be read: " + FirstLineOf(e.what());
    return false;
  }

  // Checked whole before anything is taken, so a bad file changes nothing.
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> origins;
  for (const auto& [key, value] : root.as_table()) {
    const std::string where = path + ":" + std::to_string(value.location().line());
    const auto known = keys.find("--" + key);
    if (known == keys.end()) {
      *error = where + ": unknown key " + key;
      return false;
    }
    const ConfigType type = known->second;
    const bool fits = (type == ConfigType::kString && value.is_string()) ||
                      (type == ConfigType::kInteger && value.is_integer()) ||
                      (type == ConfigType::kBoolean && value.is_boolean());
    if (!fits) {
      *error = where + ": " + key + " must be " + Wanted(type) + ", not " + TypeName(value);
      return false;
    }
    if (parsed->values.count(known->first)) continue;  // the command line wins
    if (type == ConfigType::kString) {
      values[known->first] = value.as_string().str;
    } else if (type == ConfigType::kInteger) {
      values[known->first] = std::to_string(value.as_integer());
    } else if (value.as_boolean()) {
      values[known->first] = "";
    } else {
      continue;  // false: as if the flag were not given
    }
    origins[known->first] = where;
  }
  for (auto& [flag, value] : values) parsed->values[flag] = std::move(value);
  for (auto& [flag, where] : origins) parsed->origins[flag] = std::move(where);
  return true;
}

}  // namespace vexa::server::cli
