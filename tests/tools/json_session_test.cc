// vexa --json against the real server: two or three hosts, each its own
// process, through every command (its success and a refusal), the login's
// outcomes, messages kept for an offline contact, a second login from the
// local files, and the server lost under the hosts' feet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/memory_scan.h"
#include "tests/tools/server_fixture.h"

namespace vexa::cli::testing {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string Id(const TestUser& u) {
  return std::to_string(u.id);
}

TEST_F(ServerTest, LoginOutcomesAreSaidAndAFailedLoginExitsNonZero) {
  {
    SCOPED_TRACE("a wrong password");
    drive::HostOptions options;
    options.user = kZhang.id;
    options.password = "not-the-password";
    options.data_dir = DataDir(kZhang, "-wrong");
    auto host = StartHost(options);
    ASSERT_NE(host, nullptr);
    Event(*host, "connection", [](const Json& j) { return j.value("state", "") == "connected"; });
    Json login = Event(*host, "login", [](const Json& j) { return j.contains("ok"); });
    EXPECT_EQ(login["ok"], false);
    EXPECT_EQ(login["refusal"], "wrong_password") << "the server's reason";
    EXPECT_EQ(login["code"], 101);
    EXPECT_NE(login["display"].get<std::string>().find("unknown user or wrong password"),
              std::string::npos);
    EXPECT_EQ(host->WaitForExit(kWait), 1);
  }
  {
    SCOPED_TRACE("an unknown user");
    drive::HostOptions options;
    options.user = 4242;
    options.password = "anything";
    options.data_dir = DataDir(kZhang, "-unknown");
    auto host = StartHost(options);
    ASSERT_NE(host, nullptr);
    const Json login = Event(*host, "login", [](const Json& j) { return j.contains("ok"); });
    EXPECT_EQ(login["ok"], false);
    EXPECT_EQ(login["refusal"], "wrong_password") << "the same reason: accounts cannot be probed";
    EXPECT_EQ(host->WaitForExit(kWait), 1);
  }
  {
    SCOPED_TRACE("no server at the address");
    drive::HostOptions options;
    options.server = "127.0.0.1:1";
    options.user = kZhang.id;
    options.password = kZhang.password;
    options.data_dir = DataDir(kZhang, "-nowhere");
    auto host = StartHost(options);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(Event(*host, "connection")["state"], "failed");
    EXPECT_EQ(host->WaitForExit(kWait), 1);
  }
  {
    SCOPED_TRACE("the password from VEXA_PASSWORD");
    drive::HostOptions options;
    options.user = kZhang.id;
    options.password = kZhang.password;
    options.password_in_env = true;
    options.data_dir = DataDir(kZhang);
    auto host = StartHost(options);
    ASSERT_NE(host, nullptr);
    Json ready = Event(*host, "ready");
    EXPECT_EQ(ready["source"], "server");
    EXPECT_EQ(ready["user"]["name"], "张三");
    EXPECT_EQ(host->Finish(kWait), 0) << "the end of input quits";
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ServerTest, ThePasswordLeavesNoCopyInVexaNorInItsEnvironmentAndNoCoreIsWritten) {
  for (const bool in_env : {false, true}) {
    SCOPED_TRACE(in_env ? "VEXA_PASSWORD" : "--password-file");
    // A password nothing else in vexa can hold by chance.
    std::string password = "pw-";
    for (int i = 0; i < 20; ++i) password += static_cast<char>('a' + std::rand() % 26);
    const uint32_t id = in_env ? 4002 : 4001;
    std::string error;
    ASSERT_TRUE(server_->AddUser(id, "dee", password, &error)) << error;
    drive::HostOptions options;
    options.user = id;
    options.password = password;
    options.password_in_env = in_env;
    options.data_dir = DataDir(kZhang, "-" + std::to_string(id));
    auto host = StartHost(options);
    ASSERT_NE(host, nullptr);
    Event(*host, "ready");
    Ok(*host, "contacts");  // one more request through the transport

    // vexa keeps the login block (the user id, then the password) to log in
    // again after a reconnect: one copy of the password inside it, and none
    // anywhere else. A sanitizer's run time reads /proc/self/environ before
    // main and keeps that copy of the whole environment, which is not vexa's
    // to wipe; the Release build, which CI tests too, has no such copy.
    const std::string block(reinterpret_cast<const char*>(&id), 4);
    const std::vector<std::string> in_blocks =
        vexa::testing::FindSecretInMemory(vexa::testing::MaskSecret(block + password), host->pid());
    const std::vector<std::string> copies =
        vexa::testing::FindSecretInMemory(vexa::testing::MaskSecret(password), host->pid());
    EXPECT_LE(in_blocks.size(), 1u) << "login blocks: " << in_blocks.size();
    const size_t allowed = in_blocks.size() + (in_env && kSanitized ? 1 : 0);
    EXPECT_LE(copies.size(), allowed) << "copies of the password in vexa: " << copies.size()
                                      << ", the first at " << (copies.empty() ? "" : copies[0]);
    EXPECT_EQ(ReadProcFile(host->pid(), "environ").find("VEXA_PASSWORD"), std::string::npos);
    const std::string limits = ReadProcFile(host->pid(), "limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
        << limits;
    EXPECT_EQ(host->Finish(kWait), 0);
  }
}

TEST_F(ServerTest, WhatStopsAStartIsOneJsonLineAndAnExitStatus) {
  const struct {
    const char* what;
    std::vector<std::string> command;
    std::string data_dir;  // empty: the test's own
    const char* says;
  } cases[] = {
      {"no library at the path",
       {VEXA_BIN, "--library", "/nonexistent/libvexalogic.so.1"},
       "",
       "cannot load the messenger library"},
      {"a library without the export",
       {VEXA_BIN, "--library", "libc.so.6"},
       "",
       "has no export CreateVexaLogic"},
      {"a data directory that cannot be made",
       {VEXA_BIN},
       "/proc/vexa",
       "cannot use the data directory /proc/vexa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive::HostOptions options;
    options.command = c.command;
    options.user = kZhang.id;
    options.password = kZhang.password;
    options.password_in_env = true;
    options.data_dir = c.data_dir.empty() ? DataDir(kZhang, "-fatal") : c.data_dir;
    options.stderr_path = DataDir(kZhang, "-fatal.stderr");
    auto host = StartHost(options);
    ASSERT_NE(host, nullptr);
    Json fatal = Event(*host, "fatal");
    EXPECT_EQ(fatal["exit_code"], 1);
    EXPECT_NE(fatal["display"].get<std::string>().find(c.says), std::string::npos) << fatal.dump();
    EXPECT_EQ(host->WaitForExit(kWait), 1);
  }
}

TEST_F(ServerTest, TwoHostsThroughEveryCommand) {
  auto zhang = LogIn(kZhang);
  auto li = LogIn(kLi);
  ASSERT_NE(zhang, nullptr);
  ASSERT_NE(li, nullptr);

  // Requests the server answers with a refusal.
  Ok(*zhang, "add 4242");
  EXPECT_EQ(Event(*zhang, "contact_answer")["result"], "no_such_user");
  Ok(*zhang, "add " + Id(kZhang));
  EXPECT_EQ(Event(*zhang, "contact_answer")["result"], "yourself");

  // A request refused, then one accepted.
  Ok(*zhang, "add " + Id(kLi));
  Json request = Event(*li, "contact_request");
  EXPECT_EQ(request["from"], kZhang.id);
  EXPECT_EQ(request["name"], "张三");
  Ok(*li, "refuse " + Id(kZhang));
  EXPECT_EQ(Event(*zhang, "contact_answer")["result"], "refused");
  Refused(*li, "accept " + Id(kZhang), "no contact request from 1001");
  // Asked again at once, the server itself refuses for li (for an hour).
  Ok(*zhang, "add " + Id(kLi));
  EXPECT_EQ(Event(*zhang, "contact_answer")["result"], "refused");
  // The other way round is no repeat: li asks, zhang accepts.
  Ok(*li, "add " + Id(kZhang));
  Event(*zhang, "contact_request");
  Ok(*zhang, "accept " + Id(kLi));
  EXPECT_EQ(Event(*li, "contact_answer")["result"], "accepted");
  Json added = Event(*zhang, "contact_updated");
  EXPECT_EQ(added["new"], true);
  EXPECT_EQ(added["contact"]["name"], "李四");
  EXPECT_EQ(Event(*li, "contact_updated")["contact"]["name"], "张三");
  EXPECT_EQ(Event(*zhang, "presence")["online"], true);
  Refused(*zhang, "add " + Id(kLi), "already your contact");

  // Remark, groups, moves.
  Ok(*zhang, "remark " + Id(kLi) + " 老李");
  Refused(*zhang, "remark " + Id(kLi) + " " + std::string(31, 'r'), "too long");
  Ok(*zhang, "group add 同学");
  Json group = Event(*zhang, "group_added");
  EXPECT_EQ(group["name"], "同学");
  const std::string group_id = std::to_string(group["group"].get<int32_t>());
  Refused(*zhang, "group add 同学", "exists already");
  Ok(*zhang, "group rename 同学 老同学");
  Refused(*zhang, "group rename 0 朋友", "built-in group");
  Ok(*zhang, "move " + Id(kLi) + " 老同学");
  Refused(*zhang, "group delete " + group_id, "still holds contacts");
  Ok(*zhang, "move " + Id(kLi) + " 好友");
  Ok(*zhang, "group delete 老同学");
  Refused(*zhang, "move " + Id(kLi) + " 老同学", "no group");

  // The server acted on all of it: the account data it sends now says so.
  Ok(*zhang, "refresh");
  Json fetched = Event(*zhang, "ready");
  EXPECT_EQ(fetched["source"], "server");
  ASSERT_EQ(fetched["contacts"].size(), 1u);
  EXPECT_EQ(fetched["contacts"][0]["remark"], "老李");
  EXPECT_EQ(fetched["contacts"][0]["group"], 0);
  for (const Json& g : fetched["groups"]) EXPECT_NE(g.value("name", ""), "老同学");

  // Chat both ways, with markup and a line break.
  Ok(*zhang, "say " + Id(kLi) + " 你好 <b>bold?</b> & more\\nsecond line");
  Json heard = Event(*li, "chat");
  EXPECT_EQ(heard["from"], kZhang.id);
  EXPECT_EQ(heard["name"], "张三");
  EXPECT_EQ(heard["message"], "你好 <b>bold?</b> & more\r\nsecond line");
  Ok(*li, "say " + Id(kZhang) + " 收到");
  EXPECT_EQ(Event(*zhang, "chat")["message"], "收到");
  Refused(*zhang, "say " + Id(kWang) + " hi", "not one of your contacts");

  // Both histories hold both messages, named as each side knows the writer.
  // zhang logged his message as he sent it, before li's answer could come,
  // so his history has them in order. li's library told her host of the
  // message before logging it, and she answered at once from another
  // thread: her answer may be logged first, or even be the only entry for
  // a moment.
  const std::pair<std::string, std::string> first = {"张三",
                                                     "你好 <b>bold?</b> & more\r\nsecond line"};
  const std::pair<std::string, std::string> second = {"李四", "收到"};
  const HistoryEntries zhang_side = History(*zhang, Id(kLi), 2);
  EXPECT_THAT(zhang_side, ElementsAre(first, second));
  const HistoryEntries li_side = History(*li, Id(kZhang), 2);
  EXPECT_THAT(li_side, UnorderedElementsAre(first, second));
  Refused(*zhang, "history " + Id(kWang), "no history");
  // The page of a history goes beside the data unless a file is named.
  const Json page = Ok(*zhang, "page " + Id(kLi));
  EXPECT_EQ(page["path"], DataDir(kZhang) + "/pages/" + Id(kZhang) + "-" + Id(kLi) + ".html");
  std::ifstream page_file(page["path"].get<std::string>());
  std::stringstream page_text;
  page_text << page_file.rdbuf();
  EXPECT_NE(page_text.str().find("<title>Chat history with " + Id(kLi) + " 老李 (李四)</title>"),
            std::string::npos)
      << page_text.str();

  // Relay data reaches the contact named in the block, from the sender.
  Ok(*zhang, "relay " + Id(kLi) + " ping");
  Json relayed = Event(*li, "relay");
  EXPECT_EQ(relayed["from"], kZhang.id);
  EXPECT_EQ(relayed["message"], "ping");
  Refused(*zhang, "relay " + Id(kWang) + " ping", "not one of your contacts");
  Ok(*zhang, "relay value 7");
  Refused(*zhang, "relay value x", "usage");

  // Recent playmates stay on this machine.
  Ok(*zhang, "playmate add " + Id(kWang) + " 王五 met in a game");
  EXPECT_EQ(Ok(*zhang, "playmates")["playmates"].size(), 1u);
  Ok(*zhang, "playmate remove " + Id(kWang));
  Refused(*zhang, "playmate remove " + Id(kWang), "not among your recent playmates");

  EXPECT_NE(Ok(*zhang, "help")["commands"].size(), 0u);
  Refused(*zhang, "frobnicate", "unknown command");

  // A contact deleted on one side is gone on the other.
  Ok(*li, "delete " + Id(kZhang));
  EXPECT_EQ(Event(*zhang, "contact_removed")["user"], kLi.id);
  Refused(*zhang, "say " + Id(kLi) + " still there?", "not one of your contacts");
  Refused(*li, "delete " + Id(kZhang), "not one of your contacts");
  EXPECT_EQ(Ok(*zhang, "contacts")["contacts"].size(), 0u);

  Ok(*zhang, "quit");
  EXPECT_EQ(zhang->WaitForExit(kWait), 0);
  Ok(*li, "quit");
  EXPECT_EQ(li->WaitForExit(kWait), 0);
}

TEST_F(ServerTest, MessagesWaitForAnOfflineContactWhoseSecondLoginUsesTheLocalFiles) {
  auto zhang = LogIn(kZhang);
  auto li = LogIn(kLi);
  ASSERT_NE(zhang, nullptr);
  ASSERT_NE(li, nullptr);
  MakeContacts(*zhang, *li);
  Ok(*zhang, "say " + Id(kLi) + " before");
  Event(*li, "chat");
  Ok(*li, "quit");
  EXPECT_EQ(li->WaitForExit(kWait), 0);
  Event(*zhang, "presence", [](const Json& j) { return !j.value("online", true); });

  Ok(*zhang, "say " + Id(kLi) + " while you were away");
  EXPECT_EQ(Event(*zhang, "chat_event")["result"], "queued");
  std::string error;
  ASSERT_TRUE(server_->SendSystemMessage(kLi.id, "系统通知", &error)) << error;

  // The same machine again: its files are complete, so nothing is asked.
  zhang->Drop();  // its presence notices so far are not the ones awaited below
  auto again = StartHost(kLi);
  ASSERT_NE(again, nullptr);
  Json ready = Event(*again, "ready");
  EXPECT_EQ(ready["source"], "local");
  ASSERT_EQ(ready["contacts"].size(), 1u);
  EXPECT_EQ(ready["contacts"][0]["name"], "张三");
  EXPECT_EQ(
      Event(*again, "chat", [](const Json& j) { return !j.value("system", true); })["message"],
      "while you were away");
  EXPECT_EQ(
      Event(*again, "chat", [](const Json& j) { return j.value("system", false); })["message"],
      "系统通知");
  Event(*zhang, "presence", [](const Json& j) { return j.value("online", false); });
  // The message is logged after the host heard of it.
  EXPECT_THAT(History(*again, Id(kZhang), 2),
              ElementsAre(std::pair<std::string, std::string>{"张三", "before"},
                          std::pair<std::string, std::string>{"张三", "while you were away"}));

  // Another machine of the same user has no files: it fetches.
  auto elsewhere = StartHost(kZhang, "-second-machine");
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(Event(*elsewhere, "ready")["source"], "server");
}

// How many `account_changed` notices the host has printed so far.
size_t ChangeNotices(const HostProcess& host) {
  size_t n = 0;
  for (const Json& j : host.seen()) n += j.value("event", "") == "account_changed";
  return n;
}

// A laptop holding a copy of the files from before the account changed
// elsewhere: its login says once that the account changed, with both data
// versions, and fetches it; its next login finds the fetched files current,
// says nothing and asks nothing.
TEST_F(ServerTest, FilesFetchedBeforeTheAccountChangedElsewhereAreFetchedAgainOnce) {
  const auto ready_version = [](const HostProcess& host) {
    for (const Json& j : host.seen()) {
      if (j.value("event", "") == "ready") return j["version"]["data_version"].get<uint32_t>();
    }
    return 0u;
  };
  auto zhang = LogIn(kZhang);
  ASSERT_NE(zhang, nullptr);
  const uint32_t fetched_at = ready_version(*zhang);
  Ok(*zhang, "quit");
  EXPECT_EQ(zhang->WaitForExit(kWait), 0);
  std::error_code ec;
  fs::copy(DataDir(kZhang), DataDir(kZhang, "-laptop"), fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();

  // The first machine again: nothing changed, so its files are current.
  zhang = LogIn(kZhang);
  ASSERT_NE(zhang, nullptr);
  auto li = LogIn(kLi);
  ASSERT_NE(li, nullptr);
  Ok(*zhang, "contacts");
  EXPECT_EQ(ChangeNotices(*zhang), 0u);
  // Then the account changes there: a new contact.
  MakeContacts(*zhang, *li);
  Ok(*zhang, "quit");
  EXPECT_EQ(zhang->WaitForExit(kWait), 0);

  auto laptop = StartHost(kZhang, "-laptop");
  ASSERT_NE(laptop, nullptr);
  const Json opened = Event(*laptop, "ready");
  EXPECT_EQ(opened["source"], "local");
  const Json notice = Event(*laptop, "account_changed");
  EXPECT_EQ(notice["local_version"], fetched_at);
  EXPECT_NE(notice["server_version"], fetched_at);
  EXPECT_EQ(notice["server_version"], opened["version"]["data_version"]);
  const Json fetched = Event(*laptop, "ready");
  EXPECT_EQ(fetched["source"], "server");
  ASSERT_EQ(fetched["contacts"].size(), 1u);
  EXPECT_EQ(fetched["contacts"][0]["id"], kLi.id);
  EXPECT_EQ(Ok(*laptop, "contacts")["contacts"].size(), 1u);
  EXPECT_EQ(ChangeNotices(*laptop), 1u) << "said once";
  Ok(*laptop, "quit");
  EXPECT_EQ(laptop->WaitForExit(kWait), 0);

  // The laptop's files are now those of the server's version: opened, not asked.
  laptop = LogIn(kZhang, "-laptop");
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(Ok(*laptop, "contacts")["contacts"].size(), 1u);
  EXPECT_EQ(ChangeNotices(*laptop), 0u);
  EXPECT_EQ(ready_version(*laptop), notice["server_version"]);
  for (const Json& j : laptop->seen()) {
    if (j.value("event", "") == "ready") {
      EXPECT_EQ(j["source"], "local") << j.dump();
    }
  }
  Ok(*laptop, "quit");
  EXPECT_EQ(laptop->WaitForExit(kWait), 0);
}

TEST_F(ServerTest, ALostServerIsSaidAndTheLocalDataStaysReadable) {
  auto zhang = LogIn(kZhang);
  auto li = LogIn(kLi);
  ASSERT_NE(zhang, nullptr);
  ASSERT_NE(li, nullptr);
  MakeContacts(*zhang, *li);
  Ok(*zhang, "say " + Id(kLi) + " hello");
  Event(*li, "chat");

  server_->Kill();
  for (HostProcess* host : {zhang.get(), li.get()}) {
    EXPECT_EQ(Event(*host, "connection",
                    [](const Json& j) { return j.value("state", "") == "lost"; })["display"]
                  .get<std::string>()
                  .find("connection to the server lost"),
              0u);
  }
  EXPECT_EQ(Ok(*zhang, "contacts")["contacts"].size(), 1u);
  EXPECT_EQ(Ok(*zhang, "groups")["groups"].size(), 3u);
  EXPECT_EQ(Ok(*zhang, "history " + Id(kLi))["entries"].size(), 1u);
  Refused(*zhang, "say " + Id(kLi) + " anyone?", "not connected to the server");
  Refused(*zhang, "add " + Id(kWang), "not connected to the server");
  EXPECT_EQ(zhang->Finish(kWait), 0);
  Ok(*li, "quit");
  EXPECT_EQ(li->WaitForExit(kWait), 0);
}

}  // namespace
}  // namespace vexa::cli::testing
