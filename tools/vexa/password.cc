// The password sources in their order, and the checks a password must pass to
// fit the login block.
#include "tools/vexa/password.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "port/secure_wipe.h"

namespace vexa::cli {

namespace {

// The login block holds the password in 64 bytes with its terminator.
constexpr size_t kMaxPasswordBytes = 63;

bool CheckPassword(const std::string& password, const std::string& source, std::string* error) {
  if (password.empty()) {
    *error = "the password from " + source + " is empty";
    return false;
  }
  if (password.find('\0') != std::string::npos) {
    *error = "the password from " + source + " holds a NUL byte";
    return false;
  }
  if (password.size() > kMaxPasswordBytes) {
    *error = "the password from " + source + " is longer than " +
             std::to_string(kMaxPasswordBytes) + " bytes";
    return false;
  }
  return true;
}

// A string for a secret: its buffer on the heap from the start and large
// enough for any password, so that it never moves (a move or a growth would
// leave a copy behind) and WipeSecret reaches all of it.
std::string SecretString() {
  std::string secret;
  secret.reserve(kMaxPasswordBytes + 1);
  return secret;
}

// The first line through a buffer of our own, wiped after, rather than a
// stream's, which it would free with the password in it.
std::optional<std::string> ReadFirstLine(const std::string& path, std::string* error) {
#if defined(_WIN32)
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) {
    *error = "cannot read the password file " + path;
    return std::nullopt;
  }
  char buffer[256];
  size_t used = 0;
  bool failed = false;
  // Enough for the longest password and its line end; more is too long anyway.
  while (used < sizeof(buffer) && std::memchr(buffer, '\n', used) == nullptr) {
#if defined(_WIN32)
    const int n = ::_read(fd, buffer + used, static_cast<unsigned>(sizeof(buffer) - used));
#else
    const ssize_t n = ::read(fd, buffer + used, sizeof(buffer) - used);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) failed = true;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
  if (failed) {
    port::SecureWipe(buffer, sizeof(buffer));
    *error = "cannot read the password file " + path;
    return std::nullopt;
  }
  const char* end = static_cast<const char*>(std::memchr(buffer, '\n', used));
  size_t length = end != nullptr ? static_cast<size_t>(end - buffer) : used;
  if (length > 0 && buffer[length - 1] == '\r') --length;
  std::string line = SecretString();
  line.assign(buffer, std::min(length, kMaxPasswordBytes + 1));  // longer: refused below
  port::SecureWipe(buffer, sizeof(buffer));
  return line;
}

}  // namespace

void WipeSecret(std::string* secret) {
  port::SecureWipe(secret);  // the whole buffer: also what a move left behind
}

PasswordSources SystemPasswordSources() {
  PasswordSources sources;
  sources.getenv = [](const char* name) -> std::optional<std::string> {
    char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string copy = SecretString();
    copy.assign(value);
    // Read once, then gone from the environment, where it is wiped too.
    RemoveFromEnvironment(name);
    return copy;
  };
  sources.prompt = PromptWithoutEcho;
  return sources;
}

std::optional<std::string> ObtainPassword(const std::string& password_file, uint32_t user_id,
                                          const PasswordSources& sources, std::string* error) {
  std::optional<std::string> password;
  std::string source;
  if (!password_file.empty()) {
    source = "the file " + password_file;
    password = ReadFirstLine(password_file, error);
    if (!password) return std::nullopt;
  } else if ((password = sources.getenv("VEXA_PASSWORD"))) {
    source = "VEXA_PASSWORD";
  } else {
    source = "the prompt";
    password = sources.prompt("password for " + std::to_string(user_id) + ": ");
    if (!password) {
      *error =
          "no password: there is no terminal to ask; use --password-file FILE or set "
          "VEXA_PASSWORD";
      return std::nullopt;
    }
  }
  if (!CheckPassword(*password, source, error)) {
    WipeSecret(&*password);
    return std::nullopt;
  }
  return password;
}

}  // namespace vexa::cli
