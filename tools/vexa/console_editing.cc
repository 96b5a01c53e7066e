// The line-editing console on a POSIX terminal, through libedit's readline
// interface in callback mode: the main thread polls the terminal and the
// inbox together and feeds libedit one character at a time, so events can be
// printed while a line is half typed. To print, the line being edited is
// cleared, the text written, and libedit redraws the prompt and the line.
#include <poll.h>
#include <unistd.h>

#include <editline/readline.h>
#include <cstdlib>

#include "tools/vexa/console.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {

namespace {

constexpr int kHistoryLength = 1000;

class EditingConsole final : public Console {
 public:
  EditingConsole(Inbox* inbox, const std::string& prompt, std::string history_file)
      : history_file_(std::move(history_file)), prompt_(prompt) {
    inbox_ = inbox;
    rl_readline_name = const_cast<char*>("vexa");
    // Tab types a tab rather than completing file names.
    rl_bind_key('\t', rl_insert);
    stifle_history(kHistoryLength);
    read_history(history_file_.c_str());
    rl_callback_handler_install(prompt_.c_str(), &EditingConsole::OnLine);
  }

  void Show(const std::string& text) override {
    std::string out = "\r\033[K";
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    out.append("\r\n");
    WriteOut(out);
    if (!closed_) rl_forced_update_display();
  }

  void Wait(Inbox* inbox, std::optional<TimePoint> deadline) override {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {inbox->wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !closed_) {
      rl_callback_read_char();
      if (line_done_) {
        // libedit leaves its finished line in the buffer and stops reading
        // one character at a time; a new handler starts an empty line.
        line_done_ = false;
        rl_callback_handler_remove();
        rl_callback_handler_install(prompt_.c_str(), &EditingConsole::OnLine);
      }
    }
  }

  void SetPrompt(const std::string& prompt) override {
    if (prompt == prompt_ || closed_) return;
    prompt_ = prompt;
    rl_set_prompt(prompt_.c_str());
    rl_forced_update_display();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    rl_callback_handler_remove();
    // The prompt drawn for a line that will not come.
    WriteOut("\r\033[K");
    write_history(history_file_.c_str());
  }

 private:
  static void OnLine(char* line) {
    line_done_ = true;
    if (line == nullptr) {
      inbox_->Push(InputEnd{});
      return;
    }
    std::string text(line);
    std::free(line);
    if (text.find_first_not_of(" \t") != std::string::npos) add_history(text.c_str());
    inbox_->Push(InputLine{std::move(text)});
  }

  static inline Inbox* inbox_ = nullptr;
  static inline bool line_done_ = false;
  std::string history_file_;
  std::string prompt_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Console> MakeEditingConsole(Inbox* inbox, const std::string& prompt,
                                            const std::string& history_file) {
  return std::make_unique<EditingConsole>(inbox, prompt, history_file);
}

}  // namespace vexa::cli
