// vexa at a terminal, as a person uses it: tmux runs it, types into it and
// reads its screen. A command is typed and answered; a message arrives from
// another host while a line is half typed, and the half line survives (and
// is sent whole once finished); Ctrl+C drops a line; quit ends it cleanly.
#include <gtest/gtest.h>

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

// A tmux server of the test's own (its own socket), with one window.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { Run({"kill-server"}); }

  // Runs a tmux command to its end; its output, or nothing when it failed.
  std::optional<std::string> Run(std::vector<std::string> args) {
    drive::SpawnOptions options;
    options.argv = {"tmux", "-u", "-L", socket_};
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
  bool WaitFor(const std::string& text, std::string* screen) {
    const auto deadline = drive::In(kWait);
    while (drive::Clock::now() < deadline) {
      *screen = Screen();
      if (screen->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string socket_;
};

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

  Tmux tmux("vexa-test-" + std::to_string(::getpid()));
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
