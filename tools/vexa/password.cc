// The password sources in their order, and the checks a password must pass to
// fit the login block.
#include "tools/vexa/password.h"

#include <cstdlib>

#include "tools/secret/secret_input.h"

namespace vexa::cli {

namespace {

// The login block holds the password in 64 bytes with its terminator.
constexpr size_t kMaxPasswordBytes = 63;
static_assert(kMaxPasswordBytes < secret::kMaxSecretBytes,
              "a line read as a secret must be kept long enough to be refused as too long");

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

}  // namespace

PasswordSources SystemPasswordSources() {
  PasswordSources sources;
  sources.getenv = [](const char* name) -> std::optional<std::string> {
    char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string copy = secret::SecretString();
    copy.assign(value);
    // Read once, then gone from the environment, where it is wiped too.
    RemoveFromEnvironment(name);
    return copy;
  };
  sources.prompt = secret::PromptWithoutEcho;
  return sources;
}

std::optional<std::string> ObtainPassword(const std::string& password_file, uint32_t user_id,
                                          const PasswordSources& sources, std::string* error) {
  std::optional<std::string> password;
  std::string source;
  if (!password_file.empty()) {
    source = "the file " + password_file;
    password = secret::ReadFirstLineOfFile(password_file);
    if (!password) {
      *error = "cannot read the password file " + password_file;
      return std::nullopt;
    }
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
    secret::Wipe(&*password);
    return std::nullopt;
  }
  return password;
}

}  // namespace vexa::cli
