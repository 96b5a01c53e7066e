// The line-editing console on a POSIX terminal, through libedit's readline
// interface in callback mode: the main thread polls the terminal and the
// inbox together and feeds libedit one character at a time, so events can be
// printed while a line is half typed. To print, the line being edited is
// cleared, the text written, and libedit redraws the prompt and the line.
// Ctrl+C drops the line being typed, as in a shell; quit or Ctrl+D leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <editline/readline.h>
#include <cerrno>
#include <cstdlib>

#include "tools/vexa/console.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {

namespace {

constexpr int kHistoryLength = 1000;

// Written by the SIGINT handler, read by the main loop.
int interrupt_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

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
    // SIGINT is ours (libedit's own handler would end the process).
    rl_catch_signals = 0;
    if (::pipe2(interrupt_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
      struct sigaction action = {};
      action.sa_handler = OnInterrupt;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGINT, &action, nullptr);
    }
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
    pollfd fds[3] = {
        {STDIN_FILENO, POLLIN, 0}, {inbox->wake_fd(), POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout);
    if (ready <= 0 || closed_) return;
    if ((fds[2].revents & POLLIN) != 0) {
      char drained[64];
      while (::read(interrupt_pipe[0], drained, sizeof(drained)) > 0) {
      }
      WriteOut("^C\r\n");
      NewLine();
      return;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      rl_callback_read_char();
      if (line_done_) {
        line_done_ = false;
        NewLine();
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
    ::signal(SIGINT, SIG_DFL);
    rl_callback_handler_remove();
    // The prompt drawn for a line that will not come.
    WriteOut("\r\033[K");
    write_history(history_file_.c_str());
  }

 private:
  // libedit leaves a finished line in its buffer and stops reading one
  // character at a time; a new handler starts an empty line.
  void NewLine() {
    rl_callback_handler_remove();
    rl_callback_handler_install(prompt_.c_str(), &EditingConsole::OnLine);
  }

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
