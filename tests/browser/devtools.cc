// The DevTools pipe: starting the browser with two extra descriptors, writing
// NUL-ended commands and reading NUL-ended answers with deadlines.
#include "tests/browser/devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace vexa::browser {

namespace {

// A descriptor moved above the range the child's 3 and 4 are taken from, so
// the renumbering for the child cannot overwrite one with the other.
int High(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  ::close(fd);
  return high;
}

}  // namespace

std::unique_ptr<Browser> Browser::Launch(std::string* error, double timeout_seconds) {
  std::string program;
  if (const char* given = std::getenv("CHROMIUM"); given != nullptr && given[0] != '\0') {
    program = given;
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (program.empty()) program = drive::FindOnPath(name);
  }
  if (program.empty()) {
    *error = "no Chromium on PATH (Debian's package chromium; or set CHROMIUM)";
    return nullptr;
  }
  int commands[2], answers[2];
  if (::pipe(commands) != 0 || ::pipe(answers) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  for (int* fd : {&commands[0], &commands[1], &answers[0], &answers[1]}) *fd = High(*fd);

  std::unique_ptr<Browser> b(new Browser);
  b->timeout_ = timeout_seconds;
  b->profile_ = std::make_unique<drive::TempDir>("vexa-chromium");
  drive::SpawnOptions options;
  options.argv = {program,
                  "--headless",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-extensions",
                  "--hide-scrollbars",
                  "--window-size=720,360",
                  "--user-data-dir=" + b->profile_->path(),
                  "--remote-debugging-pipe"};
  // Chromium will not start as root with its sandbox; users are not root.
  if (::geteuid() == 0) options.argv.push_back("--no-sandbox");
  options.pipe_stdin = false;
  options.pipe_stdout = false;
  options.stderr_path = b->profile_->path() + "/stderr.log";
  options.extra_fds = {{3, commands[0]}, {4, answers[1]}};
  b->process_ = drive::Process::Start(options, error);
  ::close(commands[0]);
  ::close(answers[1]);
  b->to_browser_ = commands[1];
  b->from_browser_ = answers[0];
  if (b->process_ == nullptr) return nullptr;
  return b;
}

Browser::~Browser() {
  if (process_ != nullptr) {
    std::string ignored;
    Call("Browser.close", Json::object(), "", &ignored);
    if (!process_->Wait(drive::In(5))) process_->Kill();
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

std::optional<Json> Browser::Next(drive::Clock::time_point deadline) {
  for (;;) {
    const size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      const std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!message.is_discarded()) return message;
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - drive::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd = {from_browser_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<Json> Browser::Call(const std::string& method, const Json& params,
                                  const std::string& session, std::string* error) {
  const int id = next_id_++;
  Json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  std::string text = command.dump();
  text.push_back('\0');
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(to_browser_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = method + ": the browser is gone";
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  const auto deadline = drive::In(timeout_);
  while (std::optional<Json> message = Next(deadline)) {
    if (!message->contains("id")) {
      events_.push_back(std::move(*message));
      continue;
    }
    if ((*message)["id"] != id) continue;
    if (message->contains("error")) {
      *error = method + ": " + (*message)["error"].dump();
      return std::nullopt;
    }
    return (*message)["result"];
  }
  *error = method + ": no answer within " + std::to_string(static_cast<int>(timeout_)) + " s";
  return std::nullopt;
}

std::optional<Json> Browser::WaitForEvent(const std::string& method, const std::string& session) {
  const auto matches = [&](const Json& m) {
    return m.value("method", "") == method && m.value("sessionId", "") == session;
  };
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      Json found = std::move(*it);
      events_.erase(it);
      return found;
    }
  }
  const auto deadline = drive::In(timeout_);
  while (std::optional<Json> message = Next(deadline)) {
    if (matches(*message)) return message;
    if (!message->contains("id")) events_.push_back(std::move(*message));
  }
  return std::nullopt;
}

std::optional<std::string> Browser::OpenPage(std::string* error) {
  const auto target = Call("Target.createTarget", {{"url", "about:blank"}}, "", error);
  if (!target) return std::nullopt;
  const auto attached = Call("Target.attachToTarget",
                             {{"targetId", (*target)["targetId"]}, {"flatten", true}}, "", error);
  if (!attached) return std::nullopt;
  return (*attached)["sessionId"].get<std::string>();
}

std::optional<std::string> Browser::OpenFile(const std::string& path, std::string* error) {
  std::optional<std::string> page = OpenPage(error);
  if (!page) return std::nullopt;
  if (!Call("Page.enable", Json::object(), *page, error)) return std::nullopt;
  if (!Call("Page.navigate", {{"url", "file://" + path}}, *page, error)) return std::nullopt;
  if (!WaitForEvent("Page.loadEventFired", *page)) {
    *error = "the page never loaded: " + path;
    return std::nullopt;
  }
  return page;
}

std::optional<Json> Browser::EvaluateJson(const std::string& expression, const std::string& session,
                                          std::string* error) {
  const auto result = Call("Runtime.evaluate",
                           {{"expression", expression}, {"returnByValue", true}}, session, error);
  if (!result) return std::nullopt;
  const Json& value = (*result)["result"]["value"];
  if (!value.is_string()) {
    *error = "the expression gave no text: " + result->dump();
    return std::nullopt;
  }
  Json parsed = Json::parse(value.get<std::string>(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    *error = "the expression gave no JSON: " + value.get<std::string>();
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string> Browser::Screenshot(const std::string& session, std::string* error) {
  const auto shot = Call("Page.captureScreenshot", {{"format", "png"}}, session, error);
  if (!shot) return std::nullopt;
  std::string png = DecodeBase64((*shot)["data"].get<std::string>());
  if (const char* out = std::getenv("VEXA_SCREENSHOT"); out != nullptr && out[0] != '\0') {
    std::ofstream(out, std::ios::binary) << png;
  }
  return png;
}

std::string DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    acc = ((acc << 6) | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace vexa::browser
