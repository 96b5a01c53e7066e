// The prompt without echo on Windows: the console (CONIN$, CONOUT$), read in
// UTF-16 into a buffer of fixed size and converted to UTF-8 into the secret's
// own, both of ours wiped after.
#include <windows.h>

#include <algorithm>
#include <string_view>

#include "port/secure_wipe.h"
#include "tools/secret/secret_input.h"

namespace vexa::secret {

namespace {

void WriteConsoleText(std::string_view utf8) {
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  wchar_t wide[256];
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide,
                                    static_cast<int>(sizeof(wide) / sizeof(wide[0])));
  DWORD written = 0;
  if (n > 0) WriteConsoleW(out, wide, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(out);
}

}  // namespace

std::optional<std::string> PromptWithoutEcho(const std::string& prompt) {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    return std::nullopt;
  }
  WriteConsoleText(prompt);
  SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  wchar_t wide[kMaxSecretBytes + 1];
  size_t used = 0;
  bool ended = false;  // by Ctrl+Z or the end of input, before any character
  for (;;) {
    wchar_t c = 0;
    DWORD got = 0;
    if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) {
      ended = used == 0;
      break;
    }
    if (c == L'\n') break;
    if (c == 0x1A && used == 0) {
      ended = true;
      break;
    }
    // A line longer than the buffer is too long for a password anyway: the
    // rest is read and dropped.
    if (c != L'\r' && used < kMaxSecretBytes) wide[used++] = c;
    port::SecureWipe(&c, sizeof(c));
  }
  SetConsoleMode(in, mode);
  CloseHandle(in);
  WriteConsoleText("\n");
  if (ended) return std::nullopt;
  // At most three UTF-8 bytes for each UTF-16 unit.
  char utf8[3 * (kMaxSecretBytes + 1)];
  const int n = used == 0 ? 0
                          : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(used), utf8,
                                                static_cast<int>(sizeof(utf8)), nullptr, nullptr);
  port::SecureWipe(wide, sizeof(wide));
  std::string line = SecretString();
  line.assign(utf8, n > 0 ? std::min(static_cast<size_t>(n), kMaxSecretBytes) : 0);
  port::SecureWipe(utf8, sizeof(utf8));
  return line;
}

}  // namespace vexa::secret
