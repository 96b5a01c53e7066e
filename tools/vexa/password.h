// Where the login password comes from: --password-file, else the environment
// variable VEXA_PASSWORD (removed from the environment once read), else a
// prompt on the terminal without echo, each read through tools/secret. Never
// the command line. Every copy vexa makes is wiped once used (secret::Wipe).
#ifndef VEXA_TOOLS_VEXA_PASSWORD_H_
#define VEXA_TOOLS_VEXA_PASSWORD_H_

#include <functional>
#include <optional>
#include <string>

namespace vexa::cli {

// What the password sources need from the system, replaceable in tests.
struct PasswordSources {
  // The environment variable's value, or nothing when it is not set.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Reads a line from the terminal without echo; nothing when there is no
  // terminal to ask.
  std::function<std::optional<std::string>(const std::string& prompt)> prompt;
};

// The real system: the process environment and the controlling terminal.
PasswordSources SystemPasswordSources();

// The password fits the login block: 1 to 63 bytes, no NUL. The file gives its
// first line without the line end. On failure returns nothing and a sentence.
std::optional<std::string> ObtainPassword(const std::string& password_file, uint32_t user_id,
                                          const PasswordSources& sources, std::string* error);

// Removes a variable from the process's environment and wipes its name and
// value where they were (platform part).
void RemoveFromEnvironment(const char* name);

// Keeps the password out of core dumps: on Linux the process writes none
// (RLIMIT_CORE 0) and may not be dumped or traced by others
// (PR_SET_DUMPABLE 0); elsewhere nothing (platform part). Called first.
void DisableCoreDumps();

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_PASSWORD_H_
