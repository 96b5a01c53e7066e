// The transport's settings: what `sockhub.conf` holds, how its text is read,
// and where the file is found.
//
// The file sits beside the transport library (libsockhub.so / sockhub.dll),
// or is the one named by the environment variable SOCKHUB_CONF, which wins.
// One `key = value` a line; a line whose first non-blank character is `#` is
// a comment. Keys: tls (on/off), ca_file, server_name, connect_timeout_ms.
// No file at the default place means every default: TLS on, verified against
// the system's trust store, the name being the address given to Connect.
//
// A file that cannot be read, a line that cannot be parsed, an unknown or a
// repeated key: the settings are broken, and a socket made with them fails
// every connection attempt (never a quiet fallback to plain TCP).
#ifndef VEXA_SOCKHUB_SETTINGS_H_
#define VEXA_SOCKHUB_SETTINGS_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sockhub {

struct TransportSettings {
  bool tls = true;
  // A PEM bundle of the certificates to trust; empty: the system's store.
  std::filesystem::path ca_file;
  // The name the server's certificate must carry (a DNS name, or an IP
  // address matched against its IP address entries); empty: the IPv4 address
  // given to Connect.
  std::string server_name;
  // Covers the TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout{10000};
};

// Either usable settings or the reason there are none. `error` is one line
// that names the file (and the line) and says what is wrong with it.
struct LoadedSettings {
  TransportSettings settings;
  std::optional<std::string> error;
};

// Parses the text of a settings file. `origin` names it in messages; a
// relative ca_file is taken relative to `base_dir` (the file's folder).
LoadedSettings ParseSettings(std::string_view text, const std::string& origin,
                             const std::filesystem::path& base_dir);

// Reads the settings from the file at `path`. A missing file is an error
// unless `missing_ok`, in which case every default applies.
LoadedSettings LoadSettingsFile(const std::filesystem::path& path, bool missing_ok);

// The settings of this process: from SOCKHUB_CONF when it is set and not
// empty, else from sockhub.conf beside the transport library (none there:
// the defaults). Reads the file on every call.
LoadedSettings LoadTransportSettings();

// The file named by SOCKHUB_CONF, when that is set and not empty.
std::optional<std::filesystem::path> SettingsPathFromEnvironment();

// The file the transport library was loaded from (for a program that links
// the transport statically, the program's own file); empty when the system
// does not say.
//
// These two have one definition per system, in settings_posix.cc and
// settings_windows.cc.
std::filesystem::path TransportModulePath();

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_SETTINGS_H_
