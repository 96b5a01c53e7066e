// Where a command's password comes from: the first line of --password-file, a
// prompt without echo when standard input is a terminal, else a line of
// standard input; each read through tools/secret into a buffer it wipes.
#include "server/admin/cli_prompt.h"

#include <unistd.h>

#include <optional>

#include "server/admin/admin.h"
#include "server/core/password_hash.h"
#include "tools/secret/secret_input.h"

namespace vexa::server::cli {

bool ReadPassword(const Parsed& parsed, bool confirm, std::string* password, std::string* error) {
  static_assert(kMaxPasswordLength < secret::kMaxSecretBytes,
                "a line read as a secret must be kept long enough to be refused as too long");
  std::optional<std::string> line;
  if (const auto it = parsed.values.find("--password-file"); it != parsed.values.end()) {
    line = secret::ReadFirstLineOfFile(it->second);
    if (!line) {
      *error = "cannot read " + it->second;
      return false;
    }
  } else if (isatty(STDIN_FILENO)) {
    line = secret::PromptWithoutEcho("Password: ");
    if (!line) {
      *error = "no password given";
      return false;
    }
    if (confirm) {
      std::optional<std::string> again = secret::PromptWithoutEcho("Password again: ");
      const bool same = again && *again == *line;
      if (again) secret::Wipe(&*again);
      if (!same) {
        secret::Wipe(&*line);
        *error = "the passwords differ";
        return false;
      }
    }
  } else {
    line = secret::ReadLine(STDIN_FILENO);
    if (!line) line = secret::SecretString();  // no input: empty, refused below
  }
  secret::Wipe(password);
  *password = std::move(*line);  // the buffer itself, no copy of its bytes
  if (!ValidPassword(*password, error)) {
    secret::Wipe(password);
    return false;
  }
  return true;
}

}  // namespace vexa::server::cli
