// The plain console: a reader thread turns standard input into inbox lines;
// output is written as it comes. The thread is left running at exit: it may be
// blocked in a read, and the process's end ends it.
#include <thread>

#include "tools/vexa/console.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {

namespace {

class PlainConsole final : public Console {
 public:
  explicit PlainConsole(Inbox* inbox) {
    std::thread([inbox] {
      while (std::optional<std::string> line = ReadInputLine()) {
        inbox->Push(InputLine{std::move(*line)});
      }
      inbox->Push(InputEnd{});
    }).detach();
  }

  void Show(const std::string& text) override { WriteOut(text + "\n"); }

  void Wait(Inbox* inbox, std::optional<TimePoint> deadline) override {
    inbox->WaitUntil(deadline.value_or(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  }

  void SetPrompt(const std::string&) override {}
  void Close() override {}
};

}  // namespace

std::unique_ptr<Console> MakePlainConsole(Inbox* inbox) {
  return std::make_unique<PlainConsole>(inbox);
}

}  // namespace vexa::cli
