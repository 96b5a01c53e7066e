// The console and the standard streams on Windows: the console is read and
// written in UTF-16 and converted, pipes carry UTF-8 bytes as they are.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "port/secure_wipe.h"
#include "tools/text/arguments.h"
#include "tools/vexa/password.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {

namespace {

using text::Utf8ToWide;
using text::WideToUtf8;

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Reads one line from a console handle; nothing at its end (Ctrl+Z).
std::optional<std::string> ReadConsoleLine(HANDLE in) {
  std::wstring line;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == L'\n') break;
    if (c == 0x1A && line.empty()) return std::nullopt;
    if (c != L'\r') line.push_back(c);
  }
  return WideToUtf8(line);
}

void Write(DWORD which, std::string_view utf8) {
  HANDLE out = GetStdHandle(which);
  if (IsConsole(out)) {
    const std::wstring wide = Utf8ToWide(utf8);
    DWORD written;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    utf8.remove_prefix(written);
  }
}

}  // namespace

bool StdinIsTerminal() {
  return IsConsole(GetStdHandle(STD_INPUT_HANDLE));
}
bool StdoutIsTerminal() {
  return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

void SetUpTextEncoding() {
  // Console text goes through the UTF-16 calls; nothing to set for pipes.
}

std::optional<std::string> ReadInputLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (IsConsole(in)) return ReadConsoleLine(in);
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void WriteOut(std::string_view utf8) {
  Write(STD_OUTPUT_HANDLE, utf8);
}
void WriteErr(std::string_view utf8) {
  Write(STD_ERROR_HANDLE, utf8);
}

std::string DefaultDataDir() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && local[0] != '\0') {
    return std::string(local) + "\\vexa";
  }
  return std::string();
}

void RemoveFromEnvironment(const char* name) {
  // The C run time's copy, wiped before it goes, and the process's own block.
  if (char* value = std::getenv(name)) port::SecureWipe(value, std::strlen(value));
  ::_putenv_s(name, "");
  ::SetEnvironmentVariableA(name, nullptr);
}

void DisableCoreDumps() {
  // Windows writes no core file of a process unless the system is set up
  // to; nothing to turn off here.
}

}  // namespace vexa::cli
