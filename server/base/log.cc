// The server's log lines: time stamp, level, text; one write per line.
#include "server/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <chrono>

namespace vexa::server {

bool ParseLogLevel(std::string_view name, LogLevel* level) {
  static constexpr struct {
    std::string_view name;
    LogLevel level;
  } kLevels[] = {{"debug", LogLevel::kDebug},
                 {"info", LogLevel::kInfo},
                 {"warn", LogLevel::kWarn},
                 {"error", LogLevel::kError},
                 {"off", LogLevel::kOff}};
  for (const auto& entry : kLevels) {
    if (entry.name == name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

void Logger::Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void Logger::LogV(LogLevel level, const char* format, va_list args) {
  if (!enabled(level)) return;
  static constexpr const char* kNames[] = {"debug", "info", "warn", "error"};
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);

  char line[1024];
  int used = std::snprintf(line, sizeof(line), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %-5s ",
                           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                           utc.tm_sec, millis, kNames[static_cast<int>(level)]);
  if (used < 0) return;
  const int text =
      std::vsnprintf(line + used, sizeof(line) - static_cast<size_t>(used) - 1, format, args);
  if (text < 0) return;
  used += text;
  // A cut line still ends with its line feed.
  if (used > static_cast<int>(sizeof(line)) - 2) used = static_cast<int>(sizeof(line)) - 2;
  line[used++] = '\n';
  const char* at = line;
  size_t left = static_cast<size_t>(used);
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vexa::server
