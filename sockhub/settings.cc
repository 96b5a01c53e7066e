// Reading sockhub.conf: the line syntax, the four keys and their values, and
// the choice between SOCKHUB_CONF and the file beside the library.
#include "sockhub/settings.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

namespace sockhub {

namespace {

constexpr std::string_view kFileName = "sockhub.conf";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A day would be no timeout at all; an hour is more than any network needs.
constexpr long kMaxTimeoutMs = 3600 * 1000;

// Strips spaces and tabs only. A carriage return or other control byte stays in the result, so
// ParseSettings removes the line's '\r' itself before calling this.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character. As unsigned it is copied as it is, while 0x1B becomes \x1b (high digit 1, low
    // digit 11), which keeps an error message on one line.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A DNS name or an IP literal: letters, digits, '.', '-', ':' (IPv6).
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::optional<long> ParseTimeout(std::string_view s) {
  // Seven digits are enough for the maximum, 3600000, and keep value at 9999999 or less, so the
  // sum below cannot overflow a 32-bit long. Leading zeros count: "0000500" gives 500, "00000500"
  // is refused.
  if (s.empty() || s.size() > 7) return std::nullopt;
  long value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxTimeoutMs) return std::nullopt;
  return value;
}

// The char8_t string makes the path constructor read the bytes as UTF-8; from plain char, Windows
// would use the ANSI code page.
std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

LoadedSettings ParseSettings(std::string_view text, const std::string& origin,
                             const std::filesystem::path& base_dir) {
  LoadedSettings out;
  // Drops whatever earlier lines set, so a failed parse carries defaults beside its error: after
  // "tls = off" and then a bad line, tls is true again.
  const auto fail = [&](size_t line, const std::string& what) {
    out.settings = TransportSettings();
    out.error = origin + ":" + std::to_string(line) + ": " + what;
    return out;
  };
  // Left in place, the mark would stick to the first key and make it unknown.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  std::set<std::string, std::less<>> seen;
  for (size_t number = 1; !text.empty(); ++number) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' has end == npos and takes all that remains, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Comes after the comment test, so a NUL inside a comment is ignored.
    if (line.find('\0') != std::string_view::npos) return fail(number, "a NUL byte in the line");
    // The first '=' splits the line and later ones belong to the value: "ca_file = a=b.pem" names
    // a=b.pem. A '#' after a value is part of it too, so "tls = on # x" is refused.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(number, "expected \"key = value\", found " + Quoted(line));
    }
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) return fail(number, "a value without a key");
    if (seen.count(key) != 0) return fail(number, Quoted(key) + " is set twice");
    seen.emplace(key);
    if (key == "tls") {
      if (value == "on") {
        out.settings.tls = true;
      } else if (value == "off") {
        out.settings.tls = false;
      } else {
        return fail(number, "tls must be on or off, not " + Quoted(value));
      }
    } else if (key == "ca_file") {
      if (value.empty()) return fail(number, "ca_file needs a file name");
      std::filesystem::path path = PathFromUtf8(value);
      if (path.is_relative()) path = base_dir / path;
      // Resolves ".." by text alone, without looking at the disk: "../ca.pem" with base_dir
      // /etc/app becomes /etc/ca.pem. A missing file is not noticed here.
      out.settings.ca_file = path.lexically_normal();
    } else if (key == "server_name") {
      if (!IsHostName(value)) {
        return fail(number,
                    "server_name must be a host name or an IP address, not " + Quoted(value));
      }
      out.settings.server_name = std::string(value);
    } else if (key == "connect_timeout_ms") {
      const auto ms = ParseTimeout(value);
      if (!ms) {
        return fail(number, "connect_timeout_ms must be a whole number from 1 to " +
                                std::to_string(kMaxTimeoutMs) + ", not " + Quoted(value));
      }
      out.settings.connect_timeout = std::chrono::milliseconds(*ms);
    } else {
      return fail(number, "unknown key " + Quoted(key) +
                              " (the keys are tls, ca_file, server_name, connect_timeout_ms)");
    }
  }
  return out;
}

LoadedSettings LoadSettingsFile(const std::filesystem::path& path, bool missing_ok) {
  const std::string origin = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Other status failures go on to the open below, which reports them.
  if (missing_ok && status.type() == std::filesystem::file_type::not_found) return {};
  LoadedSettings out;
  if (status.type() == std::filesystem::file_type::directory) {
    out.error = origin + ": is a folder, not a settings file";
    return out;
  }
  // A stream need not set errno when it fails to open; zeroing it first keeps an older, unrelated
  // error out of the message.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    out.error = origin + ": cannot be read" +
                (err != 0 ? " (" + std::generic_category().message(err) + ")" : std::string());
    return out;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    out.error = origin + ": cannot be read";
    return out;
  }
  return ParseSettings(text.str(), origin, path.parent_path());
}

LoadedSettings LoadTransportSettings() {
  // A file named explicitly must exist, so a mistyped SOCKHUB_CONF gives an error instead of the
  // defaults.
  if (const auto named = SettingsPathFromEnvironment()) return LoadSettingsFile(*named, false);
  const std::filesystem::path module = TransportModulePath();
  // With an empty path, the join below would yield a bare file name and read from the current
  // directory.
  if (module.empty()) return {};
  return LoadSettingsFile(module.parent_path() / kFileName, true);
}

}  // namespace sockhub
