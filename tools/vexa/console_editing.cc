// The line-editing console on a POSIX terminal, on libedit's own wide-character
// interface (histedit.h). The main thread polls the terminal and the inbox
// together; what the terminal sent is decoded from UTF-8 here, and libedit is
// given it one editing command at a time (el_wgets in unbuffered mode, reading
// through our own character function), so events can be printed while a line
// is half typed.
//
// Why not libedit's readline-compatible callback mode: it keeps a pointer into
// a conversion buffer that it reallocates once a line passes 1024 bytes, and
// then writes through the stale pointer (heap corruption on a long paste).
// The wide interface has no such buffer: the line stays libedit's wchar_t
// buffer, which grows as needed, and we convert it once, when it is done.
//
// A run of printable characters (a paste, fast typing) is inserted in one call
// and redrawn once, not one command and one redraw per character, so a paste
// of 100 KB takes a moment rather than minutes.
//
// Printing above the line: the cursor is taken back to the row where the
// prompt starts (the line may wrap over several rows), everything below is
// cleared, the text written, and libedit draws the prompt and the whole line
// again underneath. Ctrl+C drops the line being typed, as in a shell (read
// as a key; a SIGINT sent from elsewhere does the same); Ctrl+D on an empty
// line, like quit, leaves.
//
// The terminal is read without blocking, through a file description of our
// own (the terminal opened again, O_NONBLOCK): poll can report it readable
// and then have nothing to give, as when Ctrl+C arrives and the terminal
// turns it into SIGINT and discards its input queue in between. A blocking
// read there would wait for the next key with the signal unseen. Standard
// input's own description is shared with the shell, so its flags stay as
// they are.
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

#include "tools/vexa/console.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {

namespace {

constexpr int kHistoryLength = 1000;
constexpr wchar_t kCtrlC = L'\x03';

// What one read of the terminal gave.
enum class ReadResult { kData, kNothing, kEnded };

// The terminal on standard input, opened again for reads that do not block;
// -1 when it cannot be (then standard input is read, after asking how much
// it holds).
int OpenTerminalForReading() {
  const char* name = ::ttyname(STDIN_FILENO);
  if (name == nullptr) return -1;
  return ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Written by the signal handlers, read by the main loop.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t resized = 0;

void OnInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void OnResize(int) {
  resized = 1;
}

std::string ToUtf8(const wchar_t* begin, const wchar_t* end) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (const wchar_t* p = begin; p != end; ++p) {
    const size_t n = std::wcrtomb(buffer, *p, &state);
    if (n != static_cast<size_t>(-1)) out.append(buffer, n);
  }
  return out;
}

std::wstring ToWide(const std::string& utf8) {
  std::wstring out;
  std::mbstate_t state{};
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    wchar_t c;
    const size_t n = std::mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      state = std::mbstate_t{};
      ++p;
      continue;
    }
    out.push_back(c);
    p += n == 0 ? 1 : n;
  }
  return out;
}

// Columns a text takes on the terminal.
int Width(const wchar_t* begin, const wchar_t* end) {
  int columns = 0;
  for (const wchar_t* p = begin; p != end; ++p) {
    const int w = ::wcwidth(*p);
    columns += w < 0 ? 0 : w;
  }
  return columns;
}

bool Printable(wchar_t c) {
  return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0);
}

class EditingConsole final : public Console {
 public:
  EditingConsole(Inbox* inbox, const std::string& prompt, std::string history_file)
      : inbox_(inbox),
        history_file_(std::move(history_file)),
        prompt_(ToWide(prompt)),
        input_fd_(OpenTerminalForReading()) {
    if (::pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
      struct sigaction action = {};
      action.sa_handler = OnInterrupt;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGINT, &action, nullptr);
    }
    struct sigaction winch = {};
    winch.sa_handler = OnResize;
    winch.sa_flags = SA_RESTART;
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, nullptr);

    history_ = history_winit();
    HistEventW ev;
    history_w(history_, &ev, H_SETSIZE, kHistoryLength);
    history_w(history_, &ev, H_SETUNIQUE, 1);
    history_w(history_, &ev, H_LOAD, history_file_.c_str());

    el_ = el_init("vexa", stdin, stdout, stderr);
    el_wset(el_, EL_CLIENTDATA, this);
    el_wset(el_, EL_EDITOR, L"emacs");
    // SIGINT and SIGWINCH are ours.
    el_wset(el_, EL_SIGNAL, 0);
    // While a line is edited, Ctrl+C is a key like the others, not the
    // terminal's interrupt: it then comes in order with what is typed around
    // it, and the terminal does not discard its input queue (keys typed just
    // after it) as it does for the signal. "-intr" keeps it so when libedit
    // takes up changes made to the terminal's characters, "intr=" makes it so
    // now.
    el_wset(el_, EL_SETTY, L"-d", L"-intr", L"intr=", nullptr);
    el_wset(el_, EL_PROMPT, &EditingConsole::PromptOf);
    el_wset(el_, EL_HIST, history_w, history_);
    el_wset(el_, EL_GETCFN, &EditingConsole::NextChar);
    el_wset(el_, EL_ADDFN, L"vexa-complete", L"complete a command, contact or group",
            &EditingConsole::OnComplete);
    el_wset(el_, EL_BIND, L"^I", L"vexa-complete", nullptr);
    // The user's own key bindings (~/.editrc), as other libedit programs read them.
    el_source(el_, nullptr);
    // Raw mode and the first prompt.
    el_wset(el_, EL_UNBUFFERED, 1);
  }

  ~EditingConsole() override { Close(); }

  void SetCompleter(Completer completer) override { completer_ = std::move(completer); }

  void Show(const std::string& text) override {
    std::string out = closed_ ? std::string("\r") : ClearLineText();
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    out.append("\r\n");
    WriteOut(out);
    if (!closed_) el_wset(el_, EL_REFRESH);
  }

  void Wait(Inbox* inbox, std::optional<TimePoint> deadline) override {
    if (closed_) {
      inbox->WaitUntil(deadline.value_or(std::chrono::steady_clock::now() + std::chrono::hours(1)));
      return;
    }
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    pollfd fds[3] = {
        {ReadFd(), POLLIN, 0}, {inbox->wake_fd(), POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout);
    if (resized) {
      resized = 0;
      el_resize(el_);
    }
    if (ready <= 0) return;
    if ((fds[2].revents & POLLIN) != 0) {
      char drained[64];
      while (::read(signal_pipe[0], drained, sizeof(drained)) > 0) {
      }
      WriteOut("^C\r\n");
      pending_.clear();
      NewLine();
      return;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ReadResult read = ReadTerminal();
      if (read == ReadResult::kEnded) {
        input_ended_ = true;
        inbox_->Push(InputEnd{});
        return;
      }
      if (read == ReadResult::kData) Feed();
    }
  }

  void SetPrompt(const std::string& prompt) override {
    const std::wstring wide = ToWide(prompt);
    if (wide == prompt_ || closed_) return;
    const std::string clear = ClearLineText();
    prompt_ = wide;
    WriteOut(clear);
    el_wset(el_, EL_REFRESH);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ::signal(SIGINT, SIG_DFL);
    // The prompt drawn for a line that will not come; the terminal as it was.
    WriteOut(ClearLineText());
    el_wset(el_, EL_UNBUFFERED, 0);
    HistEventW ev;
    history_w(history_, &ev, H_SAVE, history_file_.c_str());
    el_end(el_);
    history_wend(history_);
    if (input_fd_ >= 0) ::close(input_fd_);
  }

 private:
  static EditingConsole* Of(EditLine* el) {
    void* data = nullptr;
    el_wget(el, EL_CLIENTDATA, &data);
    return static_cast<EditingConsole*>(data);
  }

  static wchar_t* PromptOf(EditLine* el) { return Of(el)->prompt_.data(); }

  // libedit's character source: what the terminal sent and was decoded. A
  // command that needs more (an escape sequence cut by the read, a search
  // being typed) waits here for the terminal. Ctrl+C, typed or signalled,
  // ends it as a failed read: libedit gives up the command, and Feed (the
  // key, left in pending_) or Wait (the signal, still noted) drops the line.
  static int NextChar(EditLine* el, wchar_t* c) {
    EditingConsole* self = Of(el);
    while (self->pending_.empty()) {
      pollfd fds[2] = {{self->ReadFd(), POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
      if ((fds[1].revents & POLLIN) != 0) {
        errno = EINTR;
        return -1;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (self->ReadTerminal() == ReadResult::kEnded) {
        self->input_ended_ = true;
        return 0;
      }
    }
    if (self->pending_.front() == kCtrlC) {
      errno = EINTR;
      return -1;
    }
    *c = self->pending_.front();
    self->pending_.pop_front();
    return 1;
  }

  static unsigned char OnComplete(EditLine* el, int) {
    EditingConsole* self = Of(el);
    if (!self->completer_) return CC_REFRESH_BEEP;
    const LineInfoW* line = el_wline(el);
    const std::string before = ToUtf8(line->buffer, line->cursor);
    const Completion completion = self->completer_(before);
    if (completion.candidates.empty() || completion.word_start > before.size()) {
      return CC_REFRESH_BEEP;
    }
    const std::string typed = before.substr(completion.word_start);
    // The longest text all candidates begin with.
    std::string common = completion.candidates.front();
    for (const std::string& c : completion.candidates) {
      size_t n = 0;
      while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
      common.resize(n);
    }
    // Not in the middle of a UTF-8 character.
    while (!common.empty() && (static_cast<unsigned char>(common.back()) & 0xC0) == 0x80) {
      common.pop_back();
    }
    if (!common.empty() && (static_cast<unsigned char>(common.back()) & 0x80) != 0) {
      common.pop_back();
    }
    const bool unique = completion.candidates.size() == 1;
    if (unique) common = completion.candidates.front() + " ";
    if (common.size() > typed.size() && common.compare(0, typed.size(), typed) == 0) {
      el_winsertstr(el, ToWide(common.substr(typed.size())).c_str());
      return CC_REFRESH;
    }
    if (common.size() > typed.size() || (unique && common != typed + " ")) {
      // The word typed is replaced (a name completed from an id's digits, or
      // the other way round).
      el_wdeletestr(el, static_cast<int>(ToWide(typed).size()));
      el_winsertstr(el, ToWide(common).c_str());
      return CC_REFRESH;
    }
    if (unique) return CC_REFRESH;
    // Several: listed above the line.
    std::string list;
    for (const std::string& c : completion.candidates) list += (list.empty() ? "" : "  ") + c;
    std::string out = self->ClearLineText();
    out += list + "\r\n";
    WriteOut(out);
    return CC_REDISPLAY;
  }

  int ReadFd() const { return input_fd_ >= 0 ? input_fd_ : STDIN_FILENO; }

  // Reads what the terminal has, decoded into pending_, without waiting:
  // kNothing when it has nothing after all, kEnded at its end.
  ReadResult ReadTerminal() {
    if (input_fd_ < 0) {
      int available = 0;
      if (::ioctl(STDIN_FILENO, FIONREAD, &available) == 0 && available == 0) {
        // Readable with nothing queued is the end of input (a hang-up);
        // otherwise what poll saw was discarded before this read.
        pollfd fd = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0 || (fd.revents & (POLLHUP | POLLERR)) == 0) {
          return ReadResult::kNothing;
        }
      }
    }
    char buffer[64 * 1024];
    ssize_t n;
    do {
      n = ::read(ReadFd(), buffer, sizeof(buffer));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kNothing;
    if (n <= 0) return ReadResult::kEnded;
    bytes_.append(buffer, static_cast<size_t>(n));
    size_t at = 0;
    size_t invalid = 0;
    while (at < bytes_.size()) {
      wchar_t c;
      std::mbstate_t state{};
      const size_t used = std::mbrtowc(&c, bytes_.data() + at, bytes_.size() - at, &state);
      if (used == static_cast<size_t>(-2)) break;  // the rest of it comes with the next read
      if (used == static_cast<size_t>(-1)) {
        ++invalid;
        ++at;
        continue;
      }
      pending_.push_back(c);
      at += used == 0 ? 1 : used;
    }
    bytes_.erase(0, at);
    if (invalid != 0) {
      Show("vexa: " + std::to_string(invalid) +
           (invalid == 1 ? " byte that is" : " bytes that are") +
           " not UTF-8 left out of the line; set the terminal to UTF-8");
    }
    return ReadResult::kData;
  }

  // Hands what was decoded to libedit.
  void Feed() {
    while (!pending_.empty() && !closed_) {
      if (pending_.front() == kCtrlC) {
        pending_.pop_front();
        WriteOut("^C\r\n");
        NewLine();
        continue;
      }
      if (Printable(pending_.front())) {
        std::wstring run;
        while (!pending_.empty() && Printable(pending_.front())) {
          run.push_back(pending_.front());
          pending_.pop_front();
        }
        // Drawn again whole from where the prompt starts, as it stood before.
        const std::string clear = ClearLineText();
        el_winsertstr(el_, run.c_str());
        WriteOut(clear);
        el_wset(el_, EL_REFRESH);
        continue;
      }
      int count = 0;
      const wchar_t* line = el_wgets(el_, &count);
      if (input_ended_) {
        inbox_->Push(InputEnd{});
        return;
      }
      if (line == nullptr || count <= 0) continue;
      if (count == 1 && line[0] == L'\x04') {
        // Ctrl+D on an empty line.
        WriteOut("\r\n");
        inbox_->Push(InputEnd{});
        pending_.clear();
        NewLine();
        return;
      }
      if (line[count - 1] != L'\n' && line[count - 1] != L'\r') continue;
      std::wstring done(line, line + count - 1);
      if (done.find_first_not_of(L" \t") != std::wstring::npos) {
        HistEventW ev;
        history_w(history_, &ev, H_ENTER, done.c_str());
      }
      inbox_->Push(InputLine{ToUtf8(done.data(), done.data() + done.size())});
      NewLine();
    }
  }

  // A fresh, empty line under a new prompt.
  void NewLine() {
    el_wset(el_, EL_UNBUFFERED, 0);
    el_wset(el_, EL_UNBUFFERED, 1);
  }

  // The terminal codes that take the cursor to where the prompt starts and
  // clear from there down, however many rows the line being edited covers.
  std::string ClearLineText() {
    int columns = 0;
    if (el_get(el_, EL_GETTC, "co", &columns, nullptr) != 0 || columns <= 0) columns = 80;
    const LineInfoW* line = el_wline(el_);
    const int before = Width(prompt_.data(), prompt_.data() + prompt_.size()) +
                       (line != nullptr ? Width(line->buffer, line->cursor) : 0);
    const int rows = before / columns;
    std::string out = "\r";
    if (rows > 0) out += "\033[" + std::to_string(rows) + "A";
    out += "\033[J";
    return out;
  }

  Inbox* inbox_;
  std::string history_file_;
  std::wstring prompt_;
  Completer completer_;
  EditLine* el_ = nullptr;
  HistoryW* history_ = nullptr;
  std::string bytes_;            // read, not yet a whole character
  std::deque<wchar_t> pending_;  // decoded, not yet given to libedit
  int input_fd_;                 // see OpenTerminalForReading
  bool input_ended_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Console> MakeEditingConsole(Inbox* inbox, const std::string& prompt,
                                            const std::string& history_file) {
  return std::make_unique<EditingConsole>(inbox, prompt, history_file);
}

}  // namespace vexa::cli
