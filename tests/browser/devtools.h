// Headless Chromium driven through its own DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on the child's descriptor 3, answers and
// events on 4, each a JSON text ended by a NUL). No WebSocket, no download:
// the browser is Debian's, found on PATH or through $CHROMIUM.
#ifndef VEXA_TESTS_BROWSER_DEVTOOLS_H_
#define VEXA_TESTS_BROWSER_DEVTOOLS_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/drive/process.h"

namespace vexa::browser {

using Json = nlohmann::json;

class Browser {
 public:
  // Starts Chromium headless with a fresh profile; null with a sentence when
  // it cannot. Every later wait is bounded by `timeout_seconds`.
  static std::unique_ptr<Browser> Launch(std::string* error, double timeout_seconds = 30);
  ~Browser();

  // Sends a command and returns its result; nothing (and a sentence) on an
  // error answer or when no answer comes in time. Events that arrive meanwhile
  // are kept for WaitForEvent.
  std::optional<Json> Call(const std::string& method, const Json& params,
                           const std::string& session, std::string* error);
  // The first event of that name (for that session), kept or still to come.
  std::optional<Json> WaitForEvent(const std::string& method, const std::string& session);

  // A new page attached in flat mode: its session id.
  std::optional<std::string> OpenPage(std::string* error);
  // A new page showing the file at `path` (absolute), once its load event
  // (after any onload handler) has come: its session id.
  std::optional<std::string> OpenFile(const std::string& path, std::string* error);
  // Runs `expression`, which gives a JSON text, in the page: that JSON.
  std::optional<Json> EvaluateJson(const std::string& expression, const std::string& session,
                                   std::string* error);
  // The page as a PNG; also written to $VEXA_SCREENSHOT when that is set.
  std::optional<std::string> Screenshot(const std::string& session, std::string* error);

 private:
  Browser() = default;
  // The next message, or nothing at the deadline.
  std::optional<Json> Next(drive::Clock::time_point deadline);

  std::unique_ptr<drive::Process> process_;
  std::unique_ptr<drive::TempDir> profile_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string buffer_;
  std::vector<Json> events_;
  int next_id_ = 1;
  double timeout_ = 30;
};

// Bytes from base64 text (the screenshot's encoding).
std::string DecodeBase64(const std::string& text);

}  // namespace vexa::browser

#endif  // VEXA_TESTS_BROWSER_DEVTOOLS_H_
