// vexa at a terminal, as a person uses it: tmux runs it, types into it and
// reads its screen. A command is typed and answered; a message arrives from
// another host while a line is half typed, and the half line survives (and
// is sent whole once finished); Ctrl+C drops a line; quit ends it cleanly.
// Long pastes (1 KB to 100 KB, ASCII and Chinese) are sent whole or refused
// in words, never a crash; a half line that wraps is drawn again whole under
// an event, at 80 and 165 columns; Tab completes commands and contacts; a
// server restart is said and reconnected from; a session replaced by another
// login of the account is said and not reconnected. The password prompts of
// vexa-server and vexa show nothing of what is typed.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/tools/server_fixture.h"

namespace vexa::cli::testing {
namespace {

// The last line of the screen that holds anything.
std::string LastLine(const std::string& screen) {
  std::string last, line;
  for (char c : screen + "\n") {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.find_first_not_of(' ') != std::string::npos) last = line;
    line.clear();
  }
  return last.substr(0, last.find_last_not_of(' ') + 1);
}

// A tmux server of the test's own, with one window. Its socket lies in a
// temporary directory of its own (not in tmux's shared one under /tmp), and
// the destructor, which also runs when a test fails, kills the server and
// removes the directory with the socket.
class Tmux {
 public:
  Tmux() : socket_(dir_.path().empty() ? "" : dir_.path() + "/socket") {}
  ~Tmux() {
    if (!socket_.empty()) Run({"kill-server"});
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  const std::string& socket() const { return socket_; }

  // Runs a tmux command to its end; its output, or nothing when it failed.
  std::optional<std::string> Run(std::vector<std::string> args) {
    if (socket_.empty()) return std::nullopt;  // no directory for the socket
    drive::SpawnOptions options;
    options.argv = {"tmux", "-u", "-S", socket_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.pipe_stdin = false;
    std::string error;
    auto p = drive::Process::Start(options, &error);
    if (p == nullptr) return std::nullopt;
    std::string out;
    const auto deadline = drive::In(10);
    while (auto line = p->ReadLine(deadline)) out += *line + "\n";
    if (p->Wait(deadline) != 0) return std::nullopt;
    return out;
  }

  std::string Screen() { return Run({"capture-pane", "-p", "-t", "vexa"}).value_or(""); }
  // The screen with wrapped lines joined, as they were written.
  std::string JoinedScreen() {
    return Run({"capture-pane", "-p", "-J", "-t", "vexa"}).value_or("");
  }

  // Waits until the screen's last line is `line` (the line being edited).
  bool WaitForLastLine(const std::string& line, std::string* screen) {
    const auto deadline = drive::In(kWait);
    while (drive::Clock::now() < deadline) {
      *screen = Screen();
      if (LastLine(*screen) == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the screen shows `text`; the last screen, for messages.
  bool WaitFor(const std::string& text, std::string* screen, bool joined = false) {
    const auto deadline = drive::In(kWait);
    while (drive::Clock::now() < deadline) {
      *screen = joined ? JoinedScreen() : Screen();
      if (screen->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  // Made before socket_, which names a file in it; removed after the
  // destructor has killed the server.
  drive::TempDir dir_{"vexa-tmux"};
  std::string socket_;
};

// Starts vexa for `user` in a tmux window of `columns`; false if tmux fails.
bool StartInTmux(Tmux& tmux, const drive::Server& server, const TestUser& user,
                 const std::string& data_dir, int columns) {
  const std::string command = std::string(VEXA_BIN) + " --server " + server.endpoint() +
                              " --user " + std::to_string(user.id) + " --data-dir " + data_dir +
                              "; echo vexa exited with $?; sleep 600";
  std::vector<std::string> start = {"new-session", "-d",
                                    "-s",          "vexa",
                                    "-x",          std::to_string(columns),
                                    "-y",          "40",
                                    "-e",          std::string("VEXA_PASSWORD=") + user.password,
                                    "-e",          "LANG=C.UTF-8"};
  for (const std::string& e : server.ClientEnvironment()) {
    start.push_back("-e");
    start.push_back(e);
  }
  start.push_back(command);
  return tmux.Run(start).has_value();
}

std::string Repeat(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

// The terminal tests leave nothing behind: the tmux server and what runs in
// it end, and the socket's directory is removed.
TEST(TmuxTest, EndsItsServerAndRemovesItsSocket) {
  std::string socket;
  pid_t server = 0;
  {
    Tmux tmux;
    socket = tmux.socket();
    ASSERT_FALSE(socket.empty());
    ASSERT_TRUE(tmux.Run({"new-session", "-d", "-s", "vexa", "sleep 600"}));
    ASSERT_TRUE(std::filesystem::exists(socket));
    const std::optional<std::string> pid = tmux.Run({"display-message", "-p", "#{pid}"});
    ASSERT_TRUE(pid);
    server = static_cast<pid_t>(std::stol(*pid));
    ASSERT_GT(server, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path()));
  // The server is gone once it has been reaped; a bounded wait for it.
  const auto deadline = drive::In(kWait);
  while (::kill(server, 0) == 0 && drive::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(::kill(server, 0), 0) << "tmux server " << server << " still runs";
}

// vexa-server and vexa ask for a password at the terminal, and what is typed
// never shows: the server asks twice for a new account and refuses two that
// differ; vexa, given no other source, asks and logs in with what was typed.
TEST_F(ServerTest, PasswordsTypedAtThePromptsNeverShow) {
  const TestUser typed = {1077, "typed", "typed-at-the-prompt-42"};
  const std::string password = typed.password;
  Tmux tmux;
  std::vector<std::string> start = {"new-session", "-d", "-s", "vexa", "-x",
                                    "110",         "-y", "40", "-e",   "LANG=C.UTF-8"};
  for (const std::string& e : server_->ClientEnvironment()) {
    start.push_back("-e");
    start.push_back(e);
  }
  start.push_back("sh");
  ASSERT_TRUE(tmux.Run(start)) << "tmux would not start";
  const auto type = [&](const std::string& text) {
    return tmux.Run({"send-keys", "-t", "vexa", "-l", text}) &&
           tmux.Run({"send-keys", "-t", "vexa", "Enter"});
  };
  std::string screen;
  // Each step's screen is checked, then cleared, so the next one's prompts
  // are its own.
  const auto next_step = [&] {
    EXPECT_EQ(screen.find(password), std::string::npos) << "the password shows:\n" << screen;
    ASSERT_TRUE(type("clear"));
    const auto deadline = drive::In(kWait);
    while (drive::Clock::now() < deadline && tmux.Screen().find("Password") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };

  const std::string add = std::string(VEXA_SERVER_BIN) + " user add --db " + server_->database() +
                          " --id 1077 --name typed; echo added: $?";
  const struct {
    const char* what;
    const char* again;  // typed at the second prompt
    const char* says;
  } adds[] = {
      {"two that differ", "something else", "the passwords differ"},
      {"the same twice", typed.password, "added: 0"},
  };
  for (const auto& c : adds) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(type(add));
    ASSERT_TRUE(tmux.WaitFor("Password:", &screen)) << screen;
    ASSERT_TRUE(type(password));
    ASSERT_TRUE(tmux.WaitFor("Password again:", &screen)) << screen;
    ASSERT_TRUE(type(c.again));
    ASSERT_TRUE(tmux.WaitFor(c.says, &screen)) << screen;
    EXPECT_EQ(screen.find(c.again), std::string::npos) << "the second password shows:\n" << screen;
    next_step();
  }

  ASSERT_TRUE(type(std::string(VEXA_BIN) + " --server " + server_->endpoint() + " --user 1077" +
                   " --data-dir " + DataDir(typed)));
  ASSERT_TRUE(tmux.WaitFor("password for 1077:", &screen)) << screen;
  ASSERT_TRUE(type(password));
  ASSERT_TRUE(tmux.WaitFor("1077>", &screen)) << screen;
  ASSERT_TRUE(tmux.WaitFor("logged in", &screen)) << screen;
  EXPECT_EQ(screen.find(password), std::string::npos) << "the password shows:\n" << screen;
  ASSERT_TRUE(type("quit"));
}

TEST_F(ServerTest, TypingAtTheTerminalWhileMessagesArrive) {
  auto li = LogIn(kLi);
  ASSERT_NE(li, nullptr);
  // 张三 becomes 李四's contact from a --json host first, so the terminal
  // session starts from complete local files.
  {
    auto zhang = LogIn(kZhang);
    ASSERT_NE(zhang, nullptr);
    MakeContacts(*zhang, *li);
    Ok(*zhang, "quit");
    ASSERT_EQ(zhang->WaitForExit(kWait), 0);
  }

  Tmux tmux;
  const std::string command = std::string(VEXA_BIN) + " --server " + server_->endpoint() +
                              " --user " + std::to_string(kZhang.id) + " --data-dir " +
                              DataDir(kZhang) + "; echo vexa exited with $?; sleep 600";
  std::vector<std::string> start = {
      "new-session", "-d",          "-s", "vexa", "-x",
      "110",         "-y",          "40", "-e",   std::string("VEXA_PASSWORD=") + kZhang.password,
      "-e",          "LANG=C.UTF-8"};
  for (const std::string& e : server_->ClientEnvironment()) {
    start.push_back("-e");
    start.push_back(e);
  }
  start.push_back(command);
  ASSERT_TRUE(tmux.Run(start)) << "tmux would not start";

  std::string screen;
  ASSERT_TRUE(tmux.WaitFor("1001>", &screen)) << screen;  // the screen drops trailing spaces
  ASSERT_TRUE(tmux.WaitFor("account data opened from this machine's files", &screen)) << screen;

  // A command typed and answered, Chinese included.
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "-l", "contacts"}));
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "Enter"}));
  ASSERT_TRUE(tmux.WaitFor("1002 李四 in 好友, online", &screen)) << screen;

  // Half a line, then a message from the other side.
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "-l", "say 1002 half a 句子"}));
  ASSERT_TRUE(tmux.WaitFor("1001> say 1002 half a 句子", &screen)) << screen;
  Ok(*li, "say 1001 arriving while you type");
  ASSERT_TRUE(tmux.WaitFor("1002 李四: arriving while you type", &screen)) << screen;
  EXPECT_TRUE(tmux.WaitForLastLine("1001> say 1002 half a 句子", &screen)) << screen;
  const size_t message_at = screen.find("1002 李四: arriving while you type");
  const size_t prompt_at = screen.rfind("1001> say 1002 half a 句子");
  EXPECT_LT(message_at, prompt_at) << "the message prints above the line being typed\n" << screen;

  // The line is still being edited: finish it and send it.
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "-l", ", finished"}));
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "Enter"}));
  EXPECT_EQ(Event(*li, "chat")["message"], "half a 句子, finished");
  ASSERT_TRUE(tmux.WaitFor("to 1002 李四: half a 句子, finished", &screen)) << screen;

  // Ctrl+C drops the line being typed and gives a fresh prompt.
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "-l", "say 1002 never sent"}));
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "C-c"}));
  ASSERT_TRUE(tmux.WaitFor("say 1002 never sent^C", &screen)) << screen;
  EXPECT_TRUE(tmux.WaitForLastLine("1001>", &screen)) << screen;

  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "-l", "quit"}));
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "vexa", "Enter"}));
  ASSERT_TRUE(tmux.WaitFor("vexa exited with 0", &screen)) << screen;
  EXPECT_NE(screen.find("bye"), std::string::npos) << screen;
  Event(*li, "presence", [](const Json& j) { return !j.value("online", true); });
}

}  // namespace
}  // namespace vexa::cli::testing

namespace vexa::cli::testing {
namespace {

// Makes 张三 and 李四 contacts, leaves 李四 logged in (--json) and starts
// 张三 at a terminal of `columns`.
class TerminalTest : public ServerTest {
 protected:
  void StartBoth(int columns) {
    li_ = LogIn(kLi);
    ASSERT_NE(li_, nullptr);
    {
      auto zhang = LogIn(kZhang);
      ASSERT_NE(zhang, nullptr);
      MakeContacts(*zhang, *li_);
      Ok(*zhang, "quit");
      ASSERT_EQ(zhang->WaitForExit(kWait), 0);
    }
    StartTerminal(columns);
  }

  // 张三 at a terminal of `columns`, in a tmux server of its own.
  void StartTerminal(int columns) {
    tmux_.reset();
    tmux_ = std::make_unique<Tmux>();
    ASSERT_TRUE(StartInTmux(*tmux_, *server_, kZhang, DataDir(kZhang), columns));
    std::string screen;
    ASSERT_TRUE(tmux_->WaitFor("type help for the commands", &screen)) << screen;
    ASSERT_TRUE(tmux_->WaitFor("1001>", &screen)) << screen;
  }

  // Pastes `text` as a terminal paste (one write of all of it).
  void Paste(const std::string& text) {
    const std::string file = dir_->path() + "/paste.txt";
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_TRUE(tmux_->Run({"load-buffer", file}));
    ASSERT_TRUE(tmux_->Run({"paste-buffer", "-d", "-t", "vexa"}));
  }

  std::unique_ptr<HostProcess> li_;
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(TerminalTest, LongPastesAreSentWholeOrRefusedInWords) {
  StartBoth(80);
  const struct {
    const char* what;
    std::string text;
    bool sent;
  } cases[] = {
      {"1 KB of ASCII", Repeat("abcdefghij", 1024), true},
      {"1 KB of Chinese", Repeat("汉字", 1024), true},
      {"10 KB of ASCII", Repeat("abcdefghij", 10 * 1024), true},
      {"10 KB of Chinese", Repeat("汉字", 10 * 1024), true},
      // 102400 bytes of GBK: past what one message carries.
      {"100 KB of ASCII", Repeat("abcdefghij", 100 * 1024), false},
      // Two bytes of GBK for every three of UTF-8: within it.
      {"100 KB of Chinese", Repeat("汉字", 100 * 1024), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Paste("say 1002 " + c.text);
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
    std::string screen;
    if (c.sent) {
      const Json chat = Event(*li_, "chat");
      EXPECT_EQ(chat["message"].get<std::string>().size(), c.text.size());
      EXPECT_EQ(chat["message"], c.text);
    } else {
      EXPECT_TRUE(tmux_->WaitFor("the message is too long", &screen)) << screen;
    }
    // Still running, with an empty line under its prompt.
    EXPECT_TRUE(tmux_->WaitForLastLine("1001>", &screen)) << screen;
    EXPECT_EQ(screen.find("vexa exited"), std::string::npos) << screen;
  }
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "C-d"}));
  std::string screen;
  ASSERT_TRUE(tmux_->WaitFor("vexa exited with 0", &screen)) << screen;
  EXPECT_NE(screen.find("bye"), std::string::npos) << "Ctrl+D says goodbye\n" << screen;
}

// Our server stops and starts again on the same port: the terminal says the
// connection is lost and when the next try comes, logs in again by itself,
// shows nobody online meanwhile, and a message typed after it goes through.
TEST_F(TerminalTest, AServerRestartIsSaidAndReconnectedFrom) {
  StartBoth(120);
  std::string screen;
  ASSERT_TRUE(tmux_->WaitFor("1002 李四 is online", &screen)) << screen;
  const std::string port = std::to_string(server_->port());
  ASSERT_EQ(server_->Stop(), 0);
  ASSERT_TRUE(tmux_->WaitFor("connection to the server lost", &screen)) << screen;
  ASSERT_TRUE(tmux_->WaitFor("reconnecting in 1 s", &screen)) << screen;
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "contacts"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
  // Its answer, below the command: the contact, not shown online.
  std::string answer;
  for (const auto deadline = drive::In(kWait); drive::Clock::now() < deadline;) {
    screen = tmux_->Screen();
    const size_t typed = screen.rfind("> contacts");
    answer = typed == std::string::npos ? "" : screen.substr(typed);
    if (answer.find("1002 李四 in 好友") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(answer.find("1002 李四 in 好友"), std::string::npos) << screen;
  EXPECT_EQ(answer.find("online"), std::string::npos) << answer;
  // Down long enough for a second try to fail: its longer wait is shown.
  ASSERT_TRUE(tmux_->WaitFor("reconnecting in 2 s", &screen)) << screen;
  std::string error;
  ASSERT_TRUE(server_->Start(&error, {"--listen", "127.0.0.1:" + port})) << error;
  ASSERT_TRUE(tmux_->WaitFor("logged in again", &screen)) << screen;
  // The refresh that follows ends (a command typed meanwhile would wait for
  // it) before the message below is typed.
  bool refreshed = false;
  for (const auto deadline = drive::In(kWait); !refreshed && drive::Clock::now() < deadline;) {
    screen = tmux_->Screen();
    const size_t again = screen.rfind("logged in again");
    refreshed = again != std::string::npos &&
                screen.find("account data fetched from the server", again) != std::string::npos;
    if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(refreshed) << screen;
  // 李四's --json host reconnects as well; then a message goes both ways.
  Event(*li_, "ready");
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "say 1002 after the restart"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
  EXPECT_EQ(Event(*li_, "chat")["message"], "after the restart") << tmux_->Screen();
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "quit"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
  ASSERT_TRUE(tmux_->WaitFor("vexa exited with 0", &screen)) << screen;
}

TEST_F(TerminalTest, AWrappedHalfLineIsDrawnAgainWholeUnderAnEvent) {
  StartBoth(80);
  for (const int columns : {80, 165}) {
    SCOPED_TRACE(columns);
    if (columns != 80) StartTerminal(columns);
    // Three rows and a bit at 80 columns, two at 165.
    const std::string half = "say 1002 " + Repeat("wrap-", 250) + "END";
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", half}));
    std::string screen;
    ASSERT_TRUE(tmux_->WaitFor("1001> " + half, &screen, /*joined=*/true)) << screen;
    Ok(*li_, "say 1001 arriving under a wrapped line");
    ASSERT_TRUE(tmux_->WaitFor("1002 李四: arriving under a wrapped line", &screen)) << screen;
    // Settled: the line is drawn once, whole, below the message; no piece of
    // the old drawing is left above it.
    ASSERT_TRUE(tmux_->WaitFor("1001> " + half, &screen, /*joined=*/true)) << screen;
    const size_t message_at = screen.find("1002 李四: arriving under a wrapped line");
    const size_t line_at = screen.find("1001> " + half);
    EXPECT_LT(message_at, line_at) << screen;
    EXPECT_EQ(screen.find("wrap-wrap", 0), line_at + 15) << "one drawing only\n" << screen;
    EXPECT_EQ(screen.find("1001> say", line_at + 1), std::string::npos) << screen;
    // And it is still the line being edited.
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
    EXPECT_EQ(Event(*li_, "chat")["message"], Repeat("wrap-", 250) + "END");
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "quit"}));
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
    ASSERT_TRUE(tmux_->WaitFor("vexa exited with 0", &screen)) << screen;
  }
}

TEST_F(TerminalTest, TabCompletesCommandsContactsAndNames) {
  StartBoth(110);
  const struct {
    const char* typed;
    const char* becomes;
  } cases[] = {
      {"cont", "1001> contacts"},
      {"say 10", "1001> say 1002"},
      {"say 李", "1001> say 李四"},
      {"group ren", "1001> group rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", c.typed}));
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Tab"}));
    std::string screen;
    EXPECT_TRUE(tmux_->WaitForLastLine(c.becomes, &screen)) << screen;
    ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "C-c"}));
    EXPECT_TRUE(tmux_->WaitForLastLine("1001>", &screen)) << screen;
  }
  // Two commands begin with "re": both are listed, the line stays.
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "re"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Tab"}));
  std::string screen;
  EXPECT_TRUE(tmux_->WaitFor("refuse  remark  relay  refresh  reconnect", &screen)) << screen;
  EXPECT_TRUE(tmux_->WaitForLastLine("1001> re", &screen)) << screen;
  // A completed name works as the id does.
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "C-c"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "say 李"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Tab"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "by name"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
  EXPECT_EQ(Event(*li_, "chat")["message"], "by name");
}

// A second login of the same account (another machine) replaces the terminal's
// session: the server says so before it closes it, and vexa says it in words
// and stays offline instead of reconnecting.
TEST_F(TerminalTest, ASessionReplacedByAnotherLoginIsSaidAndNotReconnected) {
  StartBoth(120);
  std::string screen;
  ASSERT_TRUE(tmux_->WaitFor("1002 李四 is online", &screen)) << screen;
  auto second = LogIn(kZhang, "second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(tmux_->WaitFor("another login of this account replaced this session", &screen))
      << screen;
  EXPECT_NE(screen.find("not reconnecting"), std::string::npos) << screen;
  EXPECT_TRUE(tmux_->WaitForLastLine("1001 (offline)>", &screen)) << screen;
  // Past the first reconnect's delay (1 s) and then some: still offline, and
  // the server saw no third login of the account.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  screen = tmux_->Screen();
  EXPECT_EQ(LastLine(screen), "1001 (offline)>") << screen;
  EXPECT_EQ(screen.find("reconnecting in"), std::string::npos) << screen;
  const std::string log = ServerLog();
  size_t logins = 0;
  for (size_t at = log.find("user=1001 event=login logged in"); at != std::string::npos;
       at = log.find("user=1001 event=login logged in", at + 1)) {
    ++logins;
  }
  // The --json session that made the contacts, the terminal, the second machine.
  EXPECT_EQ(logins, 3u) << log;
  // The second machine's session goes on.
  Ok(*second, "say " + std::to_string(kLi.id) + " from the second machine");
  EXPECT_EQ(Event(*li_, "chat")["message"], "from the second machine");
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "-l", "quit"}));
  ASSERT_TRUE(tmux_->Run({"send-keys", "-t", "vexa", "Enter"}));
  ASSERT_TRUE(tmux_->WaitFor("vexa exited with 0", &screen)) << screen;
}

}  // namespace
}  // namespace vexa::cli::testing
