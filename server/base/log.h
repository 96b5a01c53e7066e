// The server's log: one line per event on standard error, each written whole
// by one system call so that lines from several threads never interleave.
// Callers never pass a password or a message text.
#ifndef VEXA_SERVER_BASE_LOG_H_
#define VEXA_SERVER_BASE_LOG_H_

#include <atomic>
#include <cstdarg>
#include <string_view>

namespace vexa::server {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kOff = 4 };

// "debug", "info", "warn", "error" or "off"; false for anything else.
bool ParseLogLevel(std::string_view name, LogLevel* level);

class Logger {
 public:
  // Lines go to the file descriptor `fd` (standard error by default).
  explicit Logger(LogLevel level = LogLevel::kInfo, int fd = 2) : level_(level), fd_(fd) {}

  void set_level(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  bool enabled(LogLevel level) const {
    return level >= level_.load(std::memory_order_relaxed) && level != LogLevel::kOff;
  }

  // printf-style; the line gets a UTC time stamp and the level in front and a
  // line feed at the end. Safe from any thread.
  void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogV(LogLevel level, const char* format, va_list args);

 private:
  std::atomic<LogLevel> level_;
  int fd_;
};

#define VEXA_LOG(logger, level, ...)                              \
  do {                                                            \
    if ((logger).enabled(::vexa::server::LogLevel::level)) {      \
      (logger).Log(::vexa::server::LogLevel::level, __VA_ARGS__); \
    }                                                             \
  } while (0)

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_LOG_H_
