// vexa-demo: the reference server and two command-line hosts (vexa --json)
// driven through a whole session, printed as a transcript of both sides. It
// is what scripts/demo.sh runs once everything is built.
//
//   vexa-demo --bin DIR --work DIR
//
// DIR of --bin holds vexa and vexa-server; the hosts' data directories go into
// the --work directory (emptied first) and stay there, with their history
// files; the server's database lives in a temporary directory of its own.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/drive/host_process.h"
#include "tools/drive/process.h"
#include "tools/drive/server.h"

namespace vexa::demo {
namespace {

namespace fs = std::filesystem;
using drive::HostProcess;
using drive::Json;

constexpr double kWait = 20;  // seconds any one step may take

struct User {
  uint32_t id;
  const char* name;  // UTF-8; the server keeps it as GBK
  const char* password;
};
const User kZhang = {1001, "张三", "zhang-demo-password"};
const User kLi = {1002, "李四", "li-demo-password"};

void Say(const std::string& text) {
  std::cout << text << std::endl;
}

// "  1001 | text", continuation lines indented under the first.
void Show(uint32_t who, const std::string& text) {
  std::string out = "  " + std::to_string(who) + " | ";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "       ";
  }
  Say(out);
}

[[noreturn]] void Fail(const std::string& why, const drive::Server* server) {
  std::cerr << "\ndemo failed: " << why << "\n";
  if (server != nullptr) std::cerr << "the server's log: " << server->log_path() << "\n";
  std::exit(1);
}

class Demo {
 public:
  Demo(std::string bin, std::string work) : bin_(std::move(bin)), work_(std::move(work)) {}

  int Run() {
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::create_directories(work_, ec);
    if (ec) Fail("cannot make " + work_ + ": " + ec.message(), nullptr);

    Say("The messenger end to end: the reference server and two command-line hosts,");
    Say("each a vexa process loading the messenger library. Lines \"ID > ...\" are what a");
    Say("host was told to do; lines \"ID | ...\" are what it printed.");

    Step("the server: a fresh database, two users, a free loopback port");
    server_ = std::make_unique<drive::Server>(bin_ + "/vexa-server", db_dir_.path());
    std::string error;
    for (const User& u : {kZhang, kLi}) {
      if (!server_->AddUser(u.id, u.name, u.password, &error)) Fail(error, server_.get());
    }
    if (!server_->Start(&error)) Fail(error, server_.get());
    Say("  vexa-server listening on " + server_->endpoint() + " over TLS, users " +
        std::to_string(kZhang.id) + " " + kZhang.name + " and " + std::to_string(kLi.id) + " " +
        kLi.name);
    Say("  (its certificate is from a local authority made for this run, which the hosts'");
    Say("  transport trusts: ca_file in their sockhub.conf)");

    Step(
        "1. both log in; nothing is on this machine yet, so the account data comes from the "
        "server");
    HostProcess& zhang = Start(kZhang);
    Expect(zhang, "ready", [](const Json& j) { return j["source"] == "server"; });
    HostProcess& li = Start(kLi);
    Expect(li, "ready", [](const Json& j) { return j["source"] == "server"; });

    Step("2. a contact request and its acceptance");
    Run(zhang, "add " + std::to_string(kLi.id));
    Expect(li, "contact_request");
    Run(li, "accept " + std::to_string(kZhang.id));
    Expect(zhang, "contact_answer", [](const Json& j) { return j["result"] == "accepted"; });
    Expect(zhang, "contact_updated");
    Expect(li, "contact_updated");
    // Every line a step shows is waited for, so that a loaded machine prints
    // the same transcript.
    Expect(zhang, "presence", [](const Json& j) { return j["online"] == true; });
    Expect(li, "presence", [](const Json& j) { return j["online"] == true; });
    Settle();

    Step("3. a group of one's own, and a move into it");
    Run(zhang, "group add 同学");
    Expect(zhang, "group_added");
    Run(zhang, "move " + std::to_string(kLi.id) + " 同学");

    Step("4. a remark on the contact");
    Run(zhang, "remark " + std::to_string(kLi.id) + " 老李");
    Run(zhang, "contacts");

    Step("5. chat both ways: a line break (typed as \\n) and some markup");
    Run(zhang, "say " + std::to_string(kLi.id) +
                   " 你好，李四! This is <b>not bold</b> & <i>not italic</i>\\nand a second line");
    Expect(li, "chat");
    Run(li, "say " + std::to_string(kZhang.id) + " 收到 <script>alert('hi')</script> :)");
    Expect(zhang, "chat");

    Step("6. a system message, stored by the server's administrator and delivered at once");
    if (!server_->SendSystemMessage(kZhang.id, "欢迎使用 Vexa! (welcome)", &error)) {
      Fail(error, server_.get());
    }
    Say("  (vexa-server message --to " + std::to_string(kZhang.id) + " ...)");
    Expect(zhang, "chat", [](const Json& j) { return j["system"] == true; });

    Step("7. presence: 李四 leaves, and 张三 sees it");
    Finish(li);
    Expect(zhang, "presence", [](const Json& j) { return j["online"] == false; });

    Step(
        "8. 李四 logs in again: the local files are opened at once; the server's data has "
        "changed since they were saved, so they are fetched again");
    HostProcess& li_again = Start(kLi);
    Expect(li_again, "ready", [](const Json& j) { return j["source"] == "local"; });
    Expect(zhang, "presence", [](const Json& j) { return j["online"] == true; });
    Expect(li_again, "presence", [](const Json& j) { return j["online"] == true; });
    Expect(li_again, "ready", [](const Json& j) { return j["source"] == "server"; });
    const Json li_history = Run(li_again, "history " + std::to_string(kZhang.id));
    const Json zhang_history = Run(zhang, "history " + std::to_string(kLi.id));

    Step("9. both quit; the server stops");
    Finish(zhang);
    // Seen before 李四 quits, so that every run shows it.
    Expect(li_again, "presence", [](const Json& j) { return j["online"] == false; });
    Finish(li_again);
    const int status = server_->Stop();
    if (status != 0) Fail("the server stopped with status " + std::to_string(status), nullptr);
    Say("  the server stopped cleanly");

    Say("\nThe history files (open them in a browser):");
    for (const Json* h : {&zhang_history, &li_history}) {
      const std::string path = (*h)["path"];
      if (!fs::exists(path)) Fail("the history file " + path + " is missing", nullptr);
      Say("  " + fs::absolute(path).string());
    }
    return 0;
  }

 private:
  HostProcess& Start(const User& user) {
    drive::HostOptions options;
    options.command = {bin_ + "/vexa"};
    options.server = server_->endpoint();
    options.user = user.id;
    options.password = user.password;
    options.data_dir = work_ + "/" + std::to_string(user.id);
    options.env = server_->ClientEnvironment();
    Say("  " + std::to_string(user.id) + " > (started: vexa --json --server " +
        server_->endpoint() + " --user " + std::to_string(user.id) + " --data-dir " +
        options.data_dir + ")");
    std::string error;
    std::unique_ptr<HostProcess> host = HostProcess::Start(options, &error);
    if (host == nullptr) Fail(error, server_.get());
    host->set_observer([id = user.id](const Json& j) {
      // The progress lines of the start say nothing the next lines do not.
      if (j.value("event", "") == "connecting" || j.value("event", "") == "login") return;
      Show(id, j.value("display", j.dump()));
    });
    hosts_.push_back(std::move(host));
    return *hosts_.back();
  }

  Json Run(HostProcess& host, const std::string& line) {
    // Whatever the hosts have printed by now comes before the command.
    for (auto& h : hosts_) h->Settle(0.02);
    Say("  " + std::to_string(host.user()) + " > " + line);
    std::string error;
    std::optional<Json> result = host.Command(line, kWait, &error);
    if (!result) Fail(error, server_.get());
    if ((*result)["ok"] != true) Fail("\"" + line + "\" failed", server_.get());
    return *result;
  }

  Json Expect(HostProcess& host, const std::string& event,
              const std::function<bool(const Json&)>& also = nullptr) {
    std::string error;
    std::optional<Json> found = host.Expect(
        [&](const Json& j) { return j.value("event", "") == event && (!also || also(j)); }, kWait,
        &error);
    if (!found) Fail(error + " (waiting for " + event + ")", server_.get());
    return *found;
  }

  // A new step: what the hosts printed before it has been shown, and the
  // step's waits look only at what comes next.
  void Step(const std::string& title) {
    for (auto& h : hosts_) {
      h->Settle(0.05);
      h->Drop();
    }
    Say("\n== " + title + " ==");
  }

  // Shows what else arrives right after a step (presence, notices).
  void Settle() {
    for (auto& h : hosts_) h->Settle(0.2);
  }

  void Finish(HostProcess& host) {
    Say("  " + std::to_string(host.user()) + " > quit");
    std::string error;
    if (!host.Send("quit")) Fail("cannot write to host " + std::to_string(host.user()), nullptr);
    const std::optional<int> status = host.WaitForExit(kWait);
    if (status != 0) {
      Fail("host " + std::to_string(host.user()) + " did not exit cleanly", server_.get());
    }
  }

  std::string bin_;
  std::string work_;
  drive::TempDir db_dir_{"vexa-demo-server"};
  std::unique_ptr<drive::Server> server_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
};

int Main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (args.count("--bin") == 0 || args.count("--work") == 0) {
    std::cerr << "usage: vexa-demo --bin DIR --work DIR\n";
    return 2;
  }
  return Demo(fs::absolute(args["--bin"]).string(), fs::absolute(args["--work"]).string()).Run();
}

}  // namespace
}  // namespace vexa::demo

int main(int argc, char** argv) {
  return vexa::demo::Main(argc, argv);
}
