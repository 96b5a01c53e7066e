// The passwords of vexa-server's commands: never from the command line, but
// from a file's first line (--password-file), a prompt without echo on a
// terminal, or standard input when it is not one (read through tools/secret).
#ifndef VEXA_SERVER_ADMIN_CLI_PROMPT_H_
#define VEXA_SERVER_ADMIN_CLI_PROMPT_H_

#include <string>

#include "server/admin/cli_flags.h"

namespace vexa::server::cli {

// The password from where the flags say (asked twice when `confirm` and
// typed at a terminal), in a buffer that never grew (the caller wipes it with
// secret::Wipe once done); false with the error, and nothing left in
// *password, when there is none, the two differ, or it is not a valid
// password.
bool ReadPassword(const Parsed& parsed, bool confirm, std::string* password, std::string* error);

}  // namespace vexa::server::cli

#endif  // VEXA_SERVER_ADMIN_CLI_PROMPT_H_
