// The password sources in their order, and the checks a password must pass to
// fit the login block.
#include "tools/vexa/password.h"

#include <cstdlib>
#include <fstream>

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

std::optional<std::string> ReadFirstLine(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the password file " + path;
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void WipeSecret(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

PasswordSources SystemPasswordSources() {
  PasswordSources sources;
  sources.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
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
