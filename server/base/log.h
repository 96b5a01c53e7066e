// The server's log: one line per event, to standard error or to a file that
// SIGHUP reopens (for rotation), as text or as one JSON object a line. Each
// line has the time, the level, the connection (session) and user it is
// about, a short event name and the message; each is written whole by one
// system call, so that lines from several threads never interleave.
// Callers never pass a password or a message text.
#ifndef VEXA_SERVER_BASE_LOG_H_
#define VEXA_SERVER_BASE_LOG_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vexa::server {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kOff = 4 };
enum class LogFormat { kText, kJson };

// "debug", "info", "warn", "error" or "off"; false for anything else.
bool ParseLogLevel(std::string_view name, LogLevel* level);
// "text" or "json"; false for anything else.
bool ParseLogFormat(std::string_view name, LogFormat* format);

// What a line is about: the session (one a connection) and the logged-in
// user, 0 for none, and the event, a short fixed word ("login", "closed",
// "frame"). `event` must outlive the call (a literal).
struct LogContext {
  uint64_t connection = 0;
  uint32_t user = 0;
  const char* event = "server";
};

class Logger {
 public:
  // Lines go to the file descriptor `fd` (standard error by default), which
  // the logger does not own.
  explicit Logger(LogLevel level = LogLevel::kInfo, int fd = 2) : level_(level), fd_(fd) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void set_level(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  void set_format(LogFormat format) { format_.store(format, std::memory_order_relaxed); }
  bool enabled(LogLevel level) const {
    return level >= level_.load(std::memory_order_relaxed) && level != LogLevel::kOff;
  }

  // From then on lines are appended to the file at `path`, created readable
  // and writable by its owner and readable by its group (0640, less the
  // umask). False with the reason when it cannot be opened; lines then go
  // where they went. Called once, before other threads log.
  bool OpenFile(const std::string& path, std::string* error);
  // Opens the file's path again (after a rotation moved the file away) and
  // writes on to the new one; the old one is closed once no line is being
  // written to it. Without a file, or when the path cannot be opened (the
  // old file is kept then, with the reason in *error), it changes nothing.
  // Safe from any thread.
  bool Reopen(std::string* error);
  bool has_file() const { return !path_.empty(); }

  // printf-style. Safe from any thread.
  void Log(LogLevel level, const LogContext& context, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void LogV(LogLevel level, const LogContext& context, const char* format, va_list args);

 private:
  void Write(const std::string& line);

  std::atomic<LogLevel> level_;
  std::atomic<LogFormat> format_{LogFormat::kText};
  std::string path_;  // set once, by OpenFile
  // Held shared while a line is written to fd_, exclusively while Reopen
  // replaces it, so that no line goes to a descriptor closed (and perhaps
  // reused) under it.
  std::shared_mutex fd_mu_;
  int fd_;
  bool owns_fd_ = false;
};

// A line about no session in particular.
#define VEXA_LOG(logger, level, ...)                                                            \
  do {                                                                                          \
    if ((logger).enabled(::vexa::server::LogLevel::level)) {                                    \
      (logger).Log(::vexa::server::LogLevel::level, ::vexa::server::LogContext{}, __VA_ARGS__); \
    }                                                                                           \
  } while (0)

// A line about a session and its user, with its event: VEXA_LOG_AT(log,
// kInfo, (LogContext{id, user, "login"}), "logged in ...").
#define VEXA_LOG_AT(logger, level, context, ...)                           \
  do {                                                                     \
    if ((logger).enabled(::vexa::server::LogLevel::level)) {               \
      (logger).Log(::vexa::server::LogLevel::level, context, __VA_ARGS__); \
    }                                                                      \
  } while (0)

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_LOG_H_
