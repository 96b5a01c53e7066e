// Where the settings come from on Windows: the environment, and the DLL the
// transport was loaded from (GetModuleHandleEx on an address of its own, then
// GetModuleFileName). Wide-character calls throughout, so that paths outside
// the ANSI code page survive.
#include <windows.h>

#include <string>
#include <vector>

#include "sockhub/settings.h"

namespace sockhub {

std::optional<std::filesystem::path> SettingsPathFromEnvironment() {
  const DWORD size = GetEnvironmentVariableW(L"SOCKHUB_CONF", nullptr, 0);
  if (size <= 1) return std::nullopt;  // unset, or set to nothing
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"SOCKHUB_CONF", value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  return std::filesystem::path(value);
}

std::filesystem::path TransportModulePath() {
  HMODULE module = nullptr;
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&TransportModulePath), &module)) {
    return {};
  }
  // MAX_PATH first; longer paths (\\?\ prefixed) get a larger buffer.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int i = 0; i < 6; ++i) {
    const DWORD got = GetModuleFileNameW(module, buffer.data(), DWORD(buffer.size()));
    if (got == 0) return {};
    if (got < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), got));
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

}  // namespace sockhub
