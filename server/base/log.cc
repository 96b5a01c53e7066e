// The server's log lines: time, level, connection, user, event and message,
// as text or JSON (nlohmann-json); one write per line, to standard error or
// to a file reopened on request.
#include "server/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vexa::server {
namespace {

constexpr const char* kLevelNames[] = {"debug", "info", "warn", "error"};
// A message longer than this is cut: no caller writes one, and a bound
// keeps a runaway line from filling the disk at once.
constexpr size_t kMaxMessage = 4096;

int OpenForAppend(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) *error = "cannot open the log file " + path + ": " + std::strerror(errno);
  return fd;
}

// "2027-01-02T03:04:05.678Z".
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

}  // namespace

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

bool ParseLogFormat(std::string_view name, LogFormat* format) {
  if (name == "text") {
    *format = LogFormat::kText;
  } else if (name == "json") {
    *format = LogFormat::kJson;
  } else {
    return false;
  }
  return true;
}

Logger::~Logger() {
  if (owns_fd_) ::close(fd_);
}

bool Logger::OpenFile(const std::string& path, std::string* error) {
  const int fd = OpenForAppend(path, error);
  if (fd < 0) return false;
  std::unique_lock lock(fd_mu_);
  if (owns_fd_) ::close(fd_);
  fd_ = fd;
  owns_fd_ = true;
  path_ = path;
  return true;
}

bool Logger::Reopen(std::string* error) {
  if (path_.empty()) return true;
  const int fd = OpenForAppend(path_, error);
  if (fd < 0) return false;
  int old = -1;
  {
    std::unique_lock lock(fd_mu_);
    old = fd_;
    fd_ = fd;
  }
  ::close(old);
  return true;
}

void Logger::Log(LogLevel level, const LogContext& context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, context, format, args);
  va_end(args);
}

void Logger::LogV(LogLevel level, const LogContext& context, const char* format, va_list args) {
  if (!enabled(level)) return;
  char message[kMaxMessage];
  if (std::vsnprintf(message, sizeof(message), format, args) < 0) return;
  const char* level_name = kLevelNames[static_cast<int>(level)];
  const char* event = context.event != nullptr ? context.event : "server";

  std::string line;
  if (format_.load(std::memory_order_relaxed) == LogFormat::kJson) {
    nlohmann::json object = {{"time", Now()},   {"level", level_name}, {"conn", nullptr},
                             {"user", nullptr}, {"event", event},      {"message", message}};
    if (context.connection != 0) object["conn"] = context.connection;
    if (context.user != 0) object["user"] = context.user;
    // Bytes that are not UTF-8 (an address or a name as the client sent
    // it) become U+FFFD rather than an exception.
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    char head[160];
    const std::string conn =
        context.connection != 0 ? std::to_string(context.connection) : std::string("-");
    const std::string user = context.user != 0 ? std::to_string(context.user) : std::string("-");
    std::snprintf(head, sizeof(head), " %-5s conn=%s user=%s event=%s ", level_name, conn.c_str(),
                  user.c_str(), event);
    line = Now() + head + message;
  }
  line += '\n';
  Write(line);
}

void Logger::Write(const std::string& line) {
  std::shared_lock lock(fd_mu_);
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vexa::server
