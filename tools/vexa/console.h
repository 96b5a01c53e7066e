// The console: where vexa's text goes and where typed lines come from. Typed
// lines are put into the inbox like library events, so the main thread takes
// both in arrival order. Two kinds: line editing with history (libedit, on a
// POSIX terminal) and plain lines (pipes, --json, Windows).
#ifndef VEXA_TOOLS_VEXA_CONSOLE_H_
#define VEXA_TOOLS_VEXA_CONSOLE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/vexa/inbox.h"

namespace vexa::cli {

// What Tab may complete the word before the cursor to: the byte offset in
// the line where that word starts, and the words it may become (UTF-8).
struct Completion {
  size_t word_start = 0;
  std::vector<std::string> candidates;
};
// Given the line up to the cursor (UTF-8). Called on the main thread.
using Completer = std::function<Completion(const std::string& before_cursor)>;

class Console {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Console() = default;

  // Shows text for people above the line being typed, which survives it.
  virtual void Show(const std::string& text) = 0;
  // Waits until the inbox has something or the deadline passes, reading the
  // terminal meanwhile where that is this console's job.
  virtual void Wait(Inbox* inbox, std::optional<TimePoint> deadline) = 0;
  virtual void SetPrompt(const std::string& prompt) = 0;
  // Where Tab completion comes from (consoles without line editing ignore it).
  virtual void SetCompleter(Completer) {}
  // Gives the terminal back as it was found; called once, before exit.
  virtual void Close() = 0;
};

// Plain lines from standard input, read by a thread of its own.
std::unique_ptr<Console> MakePlainConsole(Inbox* inbox);

// Line editing and history (kept in history_file) on a terminal; null where
// it is not available (Windows).
std::unique_ptr<Console> MakeEditingConsole(Inbox* inbox, const std::string& prompt,
                                            const std::string& history_file);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_CONSOLE_H_
