// Password prompts without echo (termios), and the other places a command's
// password comes from.
#include "server/admin/cli_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "server/admin/admin.h"

namespace vexa::server::cli {

bool PromptHidden(const char* prompt, std::string* line) {
  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);
  termios saved{};
  const bool have_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, *line));
  if (have_terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fprintf(stderr, "\n");
  return ok;
}

bool ReadPassword(const Parsed& parsed, bool confirm, std::string* password, std::string* error) {
  if (const auto it = parsed.values.find("--password-file"); it != parsed.values.end()) {
    std::ifstream file(it->second, std::ios::binary);
    if (!file) {
      *error = "cannot read " + it->second;
      return false;
    }
    std::getline(file, *password);
  } else if (isatty(STDIN_FILENO)) {
    if (!PromptHidden("Password: ", password)) {
      *error = "no password given";
      return false;
    }
    std::string again;
    if (confirm && (!PromptHidden("Password again: ", &again) || again != *password)) {
      *error = "the passwords differ";
      return false;
    }
  } else {
    std::getline(std::cin, *password);
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return ValidPassword(*password, error);
}

}  // namespace vexa::server::cli
