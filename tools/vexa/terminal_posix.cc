// The terminal and the standard streams on POSIX, and the process's
// environment and core dumps.
#include <langinfo.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "port/secure_wipe.h"
#include "tools/vexa/password.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool StdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}
bool StdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void SetUpTextEncoding() {
  std::setlocale(LC_ALL, "");
  // Line editing needs a multibyte locale to take typed UTF-8 as characters.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

std::optional<std::string> ReadInputLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void WriteOut(std::string_view utf8) {
  WriteAll(STDOUT_FILENO, utf8);
}
void WriteErr(std::string_view utf8) {
  WriteAll(STDERR_FILENO, utf8);
}

std::string DefaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/vexa";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/share/vexa";
  }
  return std::string();
}

void RemoveFromEnvironment(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return;
  // "NAME=value", in the block the process began with (which /proc shows)
  // or in memory setenv took: out of the list first, then wiped.
  char* entry = value - std::strlen(name) - 1;
  const size_t size = std::strlen(entry);
  ::unsetenv(name);
  port::SecureWipe(entry, size);
}

void DisableCoreDumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace vexa::cli
