// vexa's logic (tools/vexa/host.h) driving the real client and store over the
// fake transport: the login and its outcomes, every command's success and
// refusal with the exact request it sends, and what each server event shows.
#include "tools/vexa/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/client_logic.h"
#include "tests/client/client_fixture.h"
#include "tools/vexa/sink.h"

namespace vexa::cli {
namespace {

using client::testing::Chat;
using client::testing::Contact;
using client::testing::Field;
using client::testing::Group;
using client::testing::Profile;
using client::testing::U32;
using client::testing::Version;
using client::testing::Zeros;
using vexa::testing::FakeTransport;

constexpr uint32_t kMe = 1001;
// GBK bytes of the names used below.
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";           // 张三, the account
const std::string kLiSi = "\xC0\xEE\xCB\xC4";               // 李四, contact 2002
const std::string kWangWu = "\xCD\xF5\xCE\xE5";             // 王五, contact 3003
const std::string kZhaoLiu = "\xD5\xD4\xC1\xF9";            // 赵六, asks from 4004
const std::string kTeam = "\xB6\xD3\xD3\xD1";               // 队友, group 5
const std::string kEmpty = "\xBF\xD5";                      // 空, group 6
const std::string kOldFriend = "\xC0\xCF\xC5\xF3\xD3\xD1";  // 老朋友

// The group list as the server sends it: the fixed groups, with the names
// the library gives them, around the account's own.
std::string GroupList(const std::string& own) {
  return Group(kVexaGroupFriends, "\xBA\xC3\xD3\xD1") + own +
         Group(kVexaGroupOnlineAdmins, "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1") +
         Group(kVexaGroupRecentPlaymates, "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9");
}

class RecordingOutput final : public Output {
 public:
  void Emit(const Report& report) override { reports.push_back(report); }
  std::vector<Report> reports;
};

// One vexa session: the real client over the fake transport in a fresh
// directory, the host's sink and inbox, and the host itself.
class Harness {
 public:
  // start_dir: where vexa was started (a FILE a command names is read from there).
  explicit Harness(bool fresh_dir = true, std::string start_dir = "") {
    transport_.Reset();
    if (fresh_dir) cwd_ = std::make_unique<vexa::testing::ScopedTempCwd>();
    env_.SetLocalNow({2010, 6, 22, 9, 5, 3});
    client_ = std::make_unique<client::CVexaClientLogicImpl>(&env_);
    sink_ = std::make_unique<Sink>(client_->GetLogicManager(), &inbox_);
    EXPECT_TRUE(client_->Initialize(sink_.get()));
    HostSettings settings;
    settings.address = 0x7F000001;
    settings.port = 7700;
    settings.user_id = kMe;
    settings.password = "secret";
    settings.server_text = "127.0.0.1:7700";
    settings.start_dir = std::move(start_dir);
    host_ = std::make_unique<Host>(client_.get(), settings, &output_);
  }

  // Hands everything the sink queued to the host, as the main loop does.
  void Pump() {
    for (InboxItem& item : inbox_.TakeAll()) host_->Handle(std::move(item));
  }
  void Receive(uint16_t main, uint16_t sub, const std::string& payload) {
    transport_.FireReceive(main, sub, payload);
    Pump();
  }

  // Connects and logs in on an empty machine: the server sends groups 5 and 6
  // (with the fixed ones),
  // the profile, contacts 2002 (group 5, with a remark) and 3003 (group 0),
  // then a contact request from 4004.
  void LogIn() {
    ASSERT_TRUE(host_->Start());
    transport_.FireConnect(2);
    Pump();
    Receive(MainType::Account, 1, Version(0, kMe, 3));
    Receive(MainType::Account, 2, GroupList(Group(5, kTeam) + Group(6, kEmpty)));
    Receive(MainType::Account, 3, Profile(kMe, kZhangSan));
    Receive(MainType::Account, 7, Contact(2002, kLiSi, 5, kOldFriend) + Contact(3003, kWangWu, 0));
    Receive(MainType::Contact, 0, U32(4004) + Field(kZhaoLiu, 116));
    ASSERT_TRUE(Saw("ready"));
    transport_.ClearSent();
    output_.reports.clear();
  }

  bool Saw(const std::string& event) const {
    for (const Report& r : output_.reports) {
      if (r.json.value("event", "") == event) return true;
    }
    return false;
  }
  const Report& Last() const { return output_.reports.back(); }
  Report Run(const std::string& line) { return host_->RunCommand(line); }

  FakeTransport& transport_ = FakeTransport::Get();
  std::unique_ptr<vexa::testing::ScopedTempCwd> cwd_;
  vexa::testing::FaultEnv env_;
  std::unique_ptr<client::CVexaClientLogicImpl> client_;
  Inbox inbox_;
  std::unique_ptr<Sink> sink_;
  RecordingOutput output_;
  std::unique_ptr<Host> host_;
};

std::string Contains(const std::string& text, const std::string& part) {
  return text.find(part) == std::string::npos ? "\"" + text + "\" lacks \"" + part + "\"" : "";
}

TEST(HostTest, LogsInWithTheBlockAndShowsTheAccountFromTheServer) {
  Harness h;
  h.LogIn();
  const auto sent = [&] {
    Harness fresh;
    EXPECT_TRUE(fresh.host_->Start());
    EXPECT_EQ(fresh.transport_.connects(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x7F000001u, 7700u}}));
    fresh.transport_.FireConnect(2);
    fresh.Pump();
    return fresh.transport_.sent();
  }();
  // The login block: u32 id, the password in 64 bytes, u32 client version.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].main(), MainType::Account);
  EXPECT_EQ(sent[0].sub(), 1);
  EXPECT_EQ(sent[0].payload, U32(kMe) + Field("secret", 64) + U32(1));

  // What the first login showed.
  Harness first;
  ASSERT_TRUE(first.host_->Start());
  first.transport_.FireConnect(2);
  first.Pump();
  first.Receive(MainType::Account, 1, Version(0, kMe, 3));
  first.Receive(MainType::Account, 2, GroupList(Group(5, kTeam)));
  first.Receive(MainType::Account, 3, Profile(kMe, kZhangSan));
  first.Receive(MainType::Account, 7, Contact(2002, kLiSi, 5, kOldFriend));
  const Json& ready = first.Last().json;
  ASSERT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["source"], "server");
  EXPECT_EQ(ready["user"]["name"], "张三");
  EXPECT_EQ(ready["version"]["data_version"], 3);
  ASSERT_EQ(ready["contacts"].size(), 1u);
  EXPECT_EQ(ready["contacts"][0]["name"], "李四");
  EXPECT_EQ(ready["contacts"][0]["remark"], "老朋友");
  EXPECT_EQ(ready["contacts"][0]["group_name"], "队友");
  // The fixed groups, as the server sent them: no special case in vexa.
  std::vector<std::string> groups;
  for (const auto& g : ready["groups"]) groups.push_back(g["name"]);
  EXPECT_EQ(groups, (std::vector<std::string>{"好友", "队友", "在线管理员", "最近的玩伴"}));
  EXPECT_EQ(Contains(first.Last().text, "logged in as 1001 张三; account data fetched"), "");
}

TEST(HostTest, SecondLoginSaysTheDataCameFromThisMachine) {
  Harness first;
  first.LogIn();
  // A new process in the same directory: the files are complete.
  Harness second(/*fresh_dir=*/false);
  ASSERT_TRUE(second.host_->Start());
  second.transport_.FireConnect(2);
  second.Pump();
  second.Receive(MainType::Account, 1, Version(0, kMe, 3));
  const Json& ready = second.Last().json;
  ASSERT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["source"], "local");
  EXPECT_EQ(ready["contacts"].size(), 2u);
  EXPECT_EQ(Contains(second.Last().text, "opened from this machine's files"), "");
  // Only the login went out: nothing was asked of the server.
  ASSERT_EQ(second.transport_.sent().size(), 1u);
  EXPECT_EQ(second.transport_.sent()[0].sub(), 1);
}

TEST(HostTest, ConnectionOutcomesAreSaidInWords) {
  {
    SCOPED_TRACE("the connection cannot be made");
    Harness h;
    ASSERT_TRUE(h.host_->Start());
    h.transport_.FireConnect(1);
    h.Pump();
    EXPECT_TRUE(h.host_->finished());
    EXPECT_EQ(h.host_->exit_code(), 1);
    EXPECT_EQ(Contains(h.Last().text, "cannot connect to 127.0.0.1:7700"), "");
  }
  {
    SCOPED_TRACE("the login is refused: the server replies and closes");
    Harness h;
    ASSERT_TRUE(h.host_->Start());
    h.transport_.FireConnect(2);
    h.Pump();
    h.Receive(MainType::Account, 1, Version(1, kMe, 0));
    EXPECT_FALSE(h.host_->finished());
    h.transport_.FireDisconnect(0);
    h.Pump();
    EXPECT_TRUE(h.host_->finished());
    EXPECT_EQ(h.host_->exit_code(), 1);
    EXPECT_EQ(h.Last().json["event"], "login");
    EXPECT_EQ(h.Last().json["ok"], false);
    EXPECT_EQ(Contains(h.Last().text, "unknown user or wrong password"), "");
  }
  {
    SCOPED_TRACE("the login is never answered");
    Harness h;
    ASSERT_TRUE(h.host_->Start());
    h.transport_.FireConnect(2);
    h.Pump();
    ASSERT_TRUE(h.host_->deadline().has_value());
    h.host_->CheckDeadline(*h.host_->deadline() - std::chrono::seconds(1));
    EXPECT_FALSE(h.host_->finished());
    h.host_->CheckDeadline(*h.host_->deadline());
    EXPECT_TRUE(h.host_->finished());
    EXPECT_EQ(h.host_->exit_code(), 1);
    EXPECT_EQ(Contains(h.Last().text, "no answer to the login"), "");
  }
  {
    SCOPED_TRACE("the server is lost after the login: local data stays readable");
    Harness h;
    h.LogIn();
    EXPECT_FALSE(h.host_->deadline().has_value());
    h.transport_.FireDisconnect(0);
    h.Pump();
    EXPECT_FALSE(h.host_->finished());
    EXPECT_EQ(Contains(h.Last().text, "connection to the server lost"), "");
    EXPECT_EQ(Contains(h.host_->Prompt(), "reconnecting"), "");
    const Report contacts = h.Run("contacts");
    EXPECT_EQ(contacts.json["ok"], true);
    EXPECT_EQ(contacts.json["contacts"].size(), 2u);
    const Report say = h.Run("say 2002 hi");
    EXPECT_EQ(say.json["ok"], false);
    EXPECT_EQ(Contains(say.text, "not connected to the server"), "");
    EXPECT_TRUE(h.transport_.sent().empty());
    h.Run("quit");
    EXPECT_TRUE(h.host_->finished());
    EXPECT_EQ(h.host_->exit_code(), 0);
  }
}

TEST(HostTest, TheServersReasonForARefusedLoginIsSaid) {
  struct Case {
    uint32_t status;
    const char* refusal;
    const char* says;
  } const cases[] = {
      {1, "wrong_password", "login refused: unknown user or wrong password"},
      {2, "malformed", "login refused: the login was malformed"},
      {3, "throttled", "login refused: too many failed attempts"},
      {4, "unavailable", "login refused: the server is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    Harness h;
    ASSERT_TRUE(h.host_->Start());
    h.transport_.FireConnect(2);
    h.Pump();
    const size_t before = h.output_.reports.size();
    h.Receive(MainType::Chat, 1, U32(100 + c.status) + U32(kMe));
    EXPECT_EQ(h.output_.reports.size(), before) << "said with the end of the login, not apart";
    h.Receive(MainType::Account, 1, Version(c.status, kMe, 0));
    h.transport_.FireDisconnect(0);
    h.Pump();
    EXPECT_EQ(h.host_->exit_code(), 1);
    const Json& login = h.Last().json;
    EXPECT_EQ(login["event"], "login");
    EXPECT_EQ(login["ok"], false);
    EXPECT_EQ(login["reason"], "refused");
    EXPECT_EQ(login["refusal"], c.refusal);
    EXPECT_EQ(login["code"], 100 + c.status);
    EXPECT_EQ(Contains(h.Last().text, c.says), "");
  }
  // Once the account is open, such a code is an ordinary notice again.
  Harness h;
  h.LogIn();
  h.Receive(MainType::Chat, 1, U32(101) + U32(2002));
  EXPECT_EQ(h.Last().json["event"], "chat_event");
  EXPECT_EQ(h.Last().json["code"], 101);
}

TEST(HostTest, CommandsWaitForTheAccountAndTheEndOfInputQuits) {
  Harness h;
  ASSERT_TRUE(h.host_->Start());
  h.transport_.FireConnect(2);
  h.Pump();
  EXPECT_EQ(Contains(h.Run("contacts").text, "no account is open yet"), "");
  EXPECT_EQ(h.Run("help").json["ok"], true);
  h.Receive(MainType::Account, 1, Version(0, kMe, 3));
  h.Receive(MainType::Account, 7, "");
  ASSERT_TRUE(h.Saw("ready"));
  // A refresh refills the tables on the transport's thread: listing waits.
  EXPECT_EQ(h.Run("refresh").json["ok"], true);
  EXPECT_EQ(Contains(h.Run("groups").text, "on its way"), "");
  h.Receive(MainType::Account, 7, "");
  EXPECT_EQ(h.Run("groups").json["ok"], true);

  h.inbox_.Push(InputLine{"   "});
  const size_t before = h.output_.reports.size();
  h.Pump();
  EXPECT_EQ(h.output_.reports.size(), before) << "a blank line says nothing";
  h.inbox_.Push(InputEnd{});
  h.Pump();
  EXPECT_EQ(h.Last().text, "bye");
  EXPECT_TRUE(h.host_->finished());
  EXPECT_EQ(h.host_->exit_code(), 0);
}

struct Sent {
  uint16_t main;
  uint16_t sub;
  std::string payload;
};

std::string ChatBlock(uint32_t to, const std::string& gbk_text) {
  return U32(1) + U32(kMe) + U32(to) + Zeros(24) + gbk_text + std::string(1, '\0');
}

TEST(HostTest, EveryCommandChecksItsArgumentsAndSendsItsRequest) {
  const std::string thirty(15, 'x');
  const struct {
    std::string line;
    bool ok;
    std::string says;
    std::optional<Sent> sent;
  } cases[] = {
      {"contacts", true, "2002 李四 (老朋友) in 队友", {}},
      {"contacts now", false, "usage: contacts", {}},
      {"groups", true, "6 空: 0 contacts", {}},
      {"playmates", true, "0 recent playmates", {}},
      {"add 5005", true, "contact request sent to 5005", Sent{1, 0, U32(5005)}},
      {"add 2002", false, "2002 李四 is already your contact", {}},
      {"add me", false, "usage: add ID", {}},
      {"accept 4004", true, "accepted the contact request of 4004",
       Sent{1, 1, U32(4004) + U32(0) + Zeros(32)}},
      {"refuse 4004", true, "refused the contact request of 4004",
       Sent{1, 1, U32(4004) + U32(2) + Zeros(32)}},
      {"accept 5005", false, "no contact request from 5005 is waiting", {}},
      {"remark 2002 新名", true, "remark on 2002 李四 set to \"新名\"",
       Sent{1, 3, U32(2002) + Field("\xD0\xC2\xC3\xFB", 32)}},
      {"remark 2002", true, "remark on 2002 李四 cleared", Sent{1, 3, U32(2002) + Zeros(32)}},
      {"remark 2002 " + std::string(30, 'r'), true, "set to",
       Sent{1, 3, U32(2002) + Field(std::string(30, 'r'), 32)}},
      {"remark 2002 " + std::string(31, 'r'), false, "too long: 31 bytes in GBK, at most 30", {}},
      {"remark 2002 " + std::string(16 * 3 / 3, 'a') + "好好好好好好好好",
       false,
       "too long: 32 bytes",
       {}},
      {"remark 9 x", false, "9 is not one of your contacts", {}},
      {"remark x y", false, "\"x\" is neither a contact's id, name nor remark", {}},
      {"delete 3003", true, "3003 王五 removed from your contacts", Sent{1, 4, U32(3003)}},
      {"delete 9", false, "9 is not one of your contacts", {}},
      {"group add 新组", true, "create the group \"新组\"",
       Sent{1, 5, Field("\xD0\xC2\xD7\xE9", 32)}},
      {"group add 队友", false, "a group named \"队友\" exists already", {}},
      {"group add", false, "usage: group add NAME", {}},
      {"group add \xF0\x9F\x98\x80", false, "GBK has no code", {}},
      {"group rename 5 新名", true, "group 5 \"队友\" renamed to \"新名\"",
       Sent{1, 6, U32(5) + Field("\xD0\xC2\xC3\xFB", 32)}},
      {"group rename 队友 新名", true, "renamed",
       Sent{1, 6, U32(5) + Field("\xD0\xC2\xC3\xFB", 32)}},
      {"group rename \"队友\" 新 名", true, "renamed to \"新 名\"",
       Sent{1, 6, U32(5) + Field("\xD0\xC2 \xC3\xFB", 32)}},
      {"group rename 6 队友", false, "exists already", {}},
      {"group rename 0 x", false, "\"好友\" is a built-in group", {}},
      {"group rename 好友 x", false, "built-in group", {}},
      {"group rename 77 x", false, "no group \"77\"", {}},
      {"group rename 5", false, "usage: group rename GROUP NAME", {}},
      {"group delete 6", true, "group 6 \"空\" deleted", Sent{1, 7, U32(6)}},
      {"group delete 空", true, "deleted", Sent{1, 7, U32(6)}},
      {"group delete 5", false, "still holds contacts", {}},
      {"group delete 在线管理员", false, "built-in group", {}},
      {"group delete 77", false, "no group \"77\"", {}},
      {"group", false, "usage: group add|rename|delete", {}},
      {"group purge 5", false, "usage: group add|rename|delete", {}},
      {"move 2002 6", true, "2002 李四 moved to 空", Sent{1, 8, U32(2002) + U32(6)}},
      {"move 2002 好友", true, "moved to 好友", Sent{1, 8, U32(2002) + U32(0)}},
      {"move 2002 nosuch", false, "no group \"nosuch\"", {}},
      {"move 2002 在线管理员", false, "cannot be moved into \"在线管理员\"", {}},
      {"move 9 6", false, "9 is not one of your contacts", {}},
      {"move 2002", false, "usage: move ID GROUP", {}},
      {"say 2002 你好\\nagain", true, "to 2002 李四: 你好\n    again",
       Sent{2, 0, ChatBlock(2002, "\xC4\xE3\xBA\xC3\r\nagain")}},
      {"say 2002 back\\\\slash \\t", true, "back\\slash \\t",
       Sent{2, 0, ChatBlock(2002, "back\\slash \\t")}},
      {"say 2002 \xF0\x9F\x98\x80", false, "the message: GBK has no code", {}},
      {"say 2002", false, "usage: say ID TEXT", {}},
      {"say 5005 hi", false, "5005 is not one of your contacts", {}},
      {"history 2002", false, "no history with 2002 李四 yet", {}},
      {"history 0", false, "usage: history ID", {}},
      {"page 2002", false, "no history with 2002 李四 yet", {}},
      {"page", false, "usage: page ID [FILE]", {}},
      {"page 0", false, "usage: page ID [FILE]", {}},
      {"page nobody", false, "\"nobody\" is neither a contact's id, name nor remark", {}},
      {"playmate add 77 Bob a note", true, "77 Bob added to your recent playmates", {}},
      {"playmate add 77", false, "usage: playmate add ID NAME [NOTE]", {}},
      {"playmate add 77 " + std::string(31, 'n'), false, "too long", {}},
      {"playmate remove 77", false, "77 is not among your recent playmates", {}},
      {"relay 2002 ping", true, "relay data sent to 2002 李四: ping",
       Sent{5, 0, U32(2002) + Field("ping", 84)}},
      {"relay 2002 " + std::string(84, 'p'), false, "too long: 84 bytes in GBK, at most 83", {}},
      {"relay 9 ping", false, "9 is not one of your contacts", {}},
      {"relay value 7", true, "relay value 7 sent", Sent{5, 1, U32(7)}},
      {"relay value -1", false, "usage: relay value N", {}},
      {"refresh", true, "asked the server for the whole account data", Sent{4, 0, ""}},
      {"help", true, "say ID TEXT", {}},
      {"bogus", false, "unknown command \"bogus\" (type help for the list)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    h.LogIn();
    const Report r = h.Run(c.line);
    // What a person sees, and what a script reads from the JSON line: the
    // outcome, the same words, and for a refusal its reason.
    EXPECT_EQ(Contains(r.text, c.says), "");
    Json line = Json::parse(JsonLine(r));
    EXPECT_EQ(line["ok"], c.ok) << r.text;
    EXPECT_EQ(line.value("display", ""), r.text);
    if (!c.ok) {
      EXPECT_EQ(Contains(line.value("error", ""), c.says), "");
    }
    const auto sent = h.transport_.sent();
    if (!c.sent) {
      EXPECT_TRUE(sent.empty()) << "sent " << sent.size() << " messages";
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].main(), c.sent->main);
    EXPECT_EQ(sent[0].sub(), c.sent->sub);
    EXPECT_EQ(sent[0].payload, c.sent->payload);
  }
}

TEST(HostTest, CommandsChangeWhatLaterCommandsSee) {
  Harness h;
  h.LogIn();
  EXPECT_EQ(h.Run("playmate add 77 Bob a note").json["ok"], true);
  const Report mates = h.Run("playmates");
  ASSERT_EQ(mates.json["playmates"].size(), 1u);
  EXPECT_EQ(mates.json["playmates"][0]["name"], "Bob");
  EXPECT_EQ(mates.json["playmates"][0]["note"], "a note");
  EXPECT_EQ(h.Run("playmate remove 77").json["ok"], true);
  EXPECT_EQ(h.Run("playmates").json["playmates"].size(), 0u);

  EXPECT_EQ(h.Run("accept 4004").json["ok"], true);
  EXPECT_EQ(Contains(h.Run("refuse 4004").text, "no contact request from 4004"), "");

  EXPECT_EQ(h.Run("move 2002 6").json["ok"], true);
  EXPECT_EQ(Contains(h.Run("group delete 5").text, "deleted"), "");

  // The history holds what was sent and what arrived, as plain text.
  EXPECT_EQ(h.Run("say 2002 <b>hi</b> & bye\\nsecond line").json["ok"], true);
  h.Receive(MainType::Chat, 0, Chat(1, 2002, kMe, "\xC4\xE3\xBA\xC3" + std::string(1, '\0')));
  const Report history = h.Run("history 2002");
  ASSERT_EQ(history.json["ok"], true) << history.text;
  ASSERT_EQ(history.json["entries"].size(), 2u);
  EXPECT_EQ(history.json["entries"][0]["name"], "张三");
  EXPECT_EQ(history.json["entries"][0]["message"], "<b>hi</b> & bye\r\nsecond line");
  EXPECT_EQ(history.json["entries"][0]["time"], "2010-06-22 09:05:03");
  EXPECT_EQ(history.json["entries"][1]["name"], "李四");
  EXPECT_EQ(history.json["entries"][1]["message"], "你好");
  const std::string path = history.json["path"];
  EXPECT_EQ(Contains(path, "/chat/2002.html"), "");
  EXPECT_EQ(
      Contains(history.text, "[2010-06-22 09:05:03] 张三: <b>hi</b> & bye\n      second line"), "");

  EXPECT_EQ(h.Run("delete 2002").json["ok"], true);
  EXPECT_EQ(Contains(h.Run("say 2002 hi").text, "not one of your contacts"), "");
  // The history outlives the contact.
  EXPECT_EQ(h.Run("history 2002").json["entries"].size(), 2u);

  EXPECT_EQ(h.Run("quit").json["ok"], true);
  EXPECT_TRUE(h.host_->finished());
  EXPECT_EQ(h.host_->exit_code(), 0);
}

TEST(HostTest, EveryServerEventIsShownAndBadBytesDoNotGetThrough) {
  const std::string nul(1, '\0');
  const struct {
    const char* what;
    uint16_t main;
    uint16_t sub;
    std::string payload;
    const char* event;
    Json fields;  // members the event must have, with these values
    std::string says;
  } cases[] = {
      {"a message with a line break", 2, 0, Chat(1, 2002, kMe, "\xC4\xE3\xBA\xC3\r\nx" + nul),
       "chat", Json{{"from", 2002}, {"name", "李四"}, {"message", "你好\r\nx"}, {"system", false}},
       "2002 老朋友 (李四): 你好\n    x"},
      {"bytes that do not convert, and an escape sequence", 2, 0,
       Chat(1, 2002, kMe, "bad \xFF \x1b[31m!" + nul), "chat",
       Json{{"message", "bad \\xFF \x1b[31m!"}}, "2002 老朋友 (李四): bad \\xFF \\x1B[31m!"},
      {"a text without its terminator", 2, 0, Chat(1, 2002, kMe, "no end"), "chat",
       Json{{"message", "no end"}}, "no end"},
      {"a system message", 2, 0, Chat(0, 2002, kMe, "notice" + nul), "chat", Json{{"system", true}},
       "system message: notice"},
      {"a message from someone who is not a contact", 2, 0, Chat(1, 5005, kMe, "psst" + nul),
       "chat", Json{{"from", 5005}, {"contact", false}}, "5005 (not a contact"},
      {"a message queued", 2, 1, U32(1) + U32(2002), "chat_event",
       Json{{"code", 1}, {"result", "queued"}, {"to", 2002}}, "message to 2002 李四 queued"},
      {"a message refused: not a contact", 2, 1, U32(2) + U32(5005), "chat_event",
       Json{{"result", "not_contact"}}, "refused by the server: not a contact"},
      {"a message refused: too many", 2, 1, U32(4) + U32(2002), "chat_event",
       Json{{"result", "rate_limit"}}, "slow down"},
      {"a chat notice too short to read", 2, 1, "abc", "chat_event", Json{{"data", "616263"}},
       "cannot read (3 bytes)"},
      {"a contact request", 1, 0, U32(6006) + Field(kZhaoLiu, 116), "contact_request",
       Json{{"from", 6006}, {"name", "赵六"}}, "6006 赵六 asks to become your contact"},
      {"a contact request whose name fills the whole body", 1, 0, U32(6006) + std::string(116, 'A'),
       "contact_request", Json{{"name", std::string(116, 'A')}}, "asks"},
      {"a contact request with a name that does not convert", 1, 0,
       U32(6006) + Field("\xFF\xFE", 116), "contact_request", Json{{"name", "\\xFF\\xFE"}},
       "6006 \\xFF\\xFE asks"},
      {"a contact online", 5, 2, U32(2002), "presence", Json{{"user", 2002}, {"online", true}},
       "2002 李四 is online"},
      {"a contact offline", 5, 3, U32(2002), "presence", Json{{"online", false}},
       "2002 李四 is offline"},
      {"relay data", 5, 1, U32(2002) + Field("ping", 84), "relay",
       Json{{"from", 2002}, {"message", "ping"}}, "relay data from 2002 李四: ping"},
      {"a request accepted", 1, 2, U32(5005) + U32(0) + nul, "contact_answer",
       Json{{"user", 5005}, {"result", "accepted"}}, "5005 accepted your contact request"},
      {"a request for nobody", 1, 2, U32(5005) + U32(3) + "nobody" + nul, "contact_answer",
       Json{{"result", "no_such_user"}, {"message", "nobody"}}, "there is no user 5005"},
      {"a request for oneself", 1, 2, U32(kMe) + U32(4) + nul, "contact_answer",
       Json{{"result", "yourself"}}, "cannot add yourself"},
      {"a request for a contact", 1, 2, U32(2002) + U32(5) + nul, "contact_answer",
       Json{{"result", "already_contact"}}, "2002 李四 is already your contact"},
      {"a request while too many wait", 1, 2, U32(5005) + U32(6) + nul, "contact_answer",
       Json{{"result", "too_many_requests"}}, "too many of your requests wait"},
      {"an answer code nobody knows", 1, 2, U32(5005) + U32(99) + nul, "contact_answer",
       Json{{"result", "unknown"}}, "code 99"},
      {"a new contact", 0, 4, Contact(5005, kZhaoLiu, 0), "contact_updated",
       Json{{"user", 5005}, {"new", true}}, "new contact: 5005 赵六 in 好友"},
      {"a contact changed", 0, 4, Contact(2002, kLiSi, 6, "x"), "contact_updated",
       Json{{"new", false}}, "contact updated: 2002 李四 (x) in 空"},
      {"a contact removed", 1, 4, U32(2002), "contact_removed",
       Json{{"user", 2002}, {"name", "李四"}}, "2002 李四 is no longer your contact"},
      {"someone removed who was not a contact", 1, 4, U32(9), "contact_removed", Json{{"name", ""}},
       "9 is no longer your contact"},
      {"a group created", 1, 5, Group(9, "\xD0\xC2\xD7\xE9"), "group_added",
       Json{{"group", 9}, {"name", "新组"}}, "group 9 新组 created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.LogIn();
    h.Receive(c.main, c.sub, c.payload);
    ASSERT_FALSE(h.output_.reports.empty());
    const Report& r = h.Last();
    // What a person sees.
    EXPECT_EQ(Contains(r.text, c.says), "");
    EXPECT_EQ(r.text.find('\x1b'), std::string::npos) << "no escape byte reaches the terminal";
    // What a script reads: one line of JSON whatever the bytes were, with
    // the event, its fields and the same words.
    const std::string text = JsonLine(r);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    Json line = Json::parse(text);
    EXPECT_EQ(line["event"], c.event);
    for (const auto& [key, value] : c.fields.items()) {
      EXPECT_EQ(line[key], value) << key;
    }
    EXPECT_EQ(line.value("display", ""), r.text);
  }
}

TEST(HostTest, PresenceAndAnswersUpdateWhatCommandsShow) {
  Harness h;
  h.LogIn();
  EXPECT_EQ(h.Run("contacts").json["contacts"][0]["online"], nullptr);
  h.Receive(MainType::Relay, 2, U32(2002));
  EXPECT_EQ(h.Run("contacts").json["contacts"][0]["online"], true);
  EXPECT_EQ(Contains(h.Run("contacts").text, "2002 李四 (老朋友) in 队友, online"), "");
  h.Receive(MainType::Relay, 3, U32(2002));
  EXPECT_EQ(h.Run("contacts").json["contacts"][0]["online"], false);
  // A contact request that arrives later can be answered.
  h.Receive(MainType::Contact, 0, U32(6006) + Field("x", 116));
  EXPECT_EQ(h.Run("accept 6006").json["ok"], true);
}

// Reports as the host emitted them, from `from` on.
std::vector<Json> Since(const Harness& h, size_t from) {
  std::vector<Json> out;
  for (size_t i = from; i < h.output_.reports.size(); ++i) out.push_back(h.output_.reports[i].json);
  return out;
}

TEST(HostTest, ALostSessionReconnectsButNotOneTheServerEnded) {
  {
    SCOPED_TRACE("lost: reconnects after a growing wait, logs in again and refreshes");
    Harness h;
    h.LogIn();
    h.Receive(MainType::Relay, 2, U32(2002));
    EXPECT_EQ(h.Run("contacts").json["contacts"][0]["online"], true);
    h.transport_.FireDisconnect(0);
    h.Pump();
    EXPECT_EQ(h.Last().json["state"], "lost");
    EXPECT_EQ(h.Last().json["reconnect_in"], 1);
    EXPECT_EQ(h.Run("contacts").json["contacts"][0]["online"], nullptr)
        << "nobody is shown online while disconnected";
    ASSERT_TRUE(h.host_->deadline().has_value());
    // The attempt fails: the next waits twice as long.
    h.host_->CheckDeadline(*h.host_->deadline());
    EXPECT_EQ(h.transport_.connects().size(), 2u);
    h.transport_.FireConnect(1);
    h.Pump();
    EXPECT_EQ(h.Last().json["state"], "failed");
    EXPECT_EQ(h.Last().json["reconnect_in"], 2);
    h.host_->CheckDeadline(*h.host_->deadline());
    ASSERT_EQ(h.transport_.connects().size(), 3u);
    h.transport_.FireConnect(2);
    h.Pump();
    // The same login block again, then the server's reply: the files are
    // complete, so the data is asked for (a refresh).
    ASSERT_EQ(h.transport_.sent().size(), 1u);
    EXPECT_EQ(h.transport_.sent()[0].payload, U32(kMe) + Field("secret", 64) + U32(1));
    h.transport_.ClearSent();
    h.Receive(MainType::Account, 1, Version(0, kMe, 3));
    EXPECT_EQ(Contains(h.Last().text, "logged in again"), "");
    ASSERT_EQ(h.transport_.sent().size(), 1u);
    EXPECT_EQ(h.transport_.sent()[0].main(), MainType::Session);
    EXPECT_EQ(h.host_->Prompt(), "1001> ");
  }
  {
    SCOPED_TRACE("offline stops the reconnecting; reconnect starts it");
    Harness h;
    h.LogIn();
    h.transport_.FireDisconnect(0);
    h.Pump();
    EXPECT_EQ(h.Run("offline").json["ok"], true);
    EXPECT_FALSE(h.host_->deadline().has_value());
    EXPECT_EQ(Contains(h.host_->Prompt(), "offline"), "");
    EXPECT_EQ(h.Run("reconnect").json["ok"], true);
    EXPECT_EQ(h.transport_.connects().size(), 2u);
    EXPECT_EQ(Contains(h.Run("reconnect").text, "connecting already"), "");
  }
  const struct {
    uint32_t code;
    const char* reason;
    const char* says;
  } ends[] = {
      {110, "replaced", "another login of this account replaced this session"},
      {111, "kicked", "the server's operator closed this session"},
      {112, "disabled", "this account has been disabled"},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.reason);
    Harness h;
    h.LogIn();
    const size_t before = h.output_.reports.size();
    h.Receive(MainType::Chat, 1, U32(end.code) + U32(kMe));
    EXPECT_EQ(h.output_.reports.size(), before) << "said with the close";
    h.transport_.FireDisconnect(0);
    h.Pump();
    EXPECT_EQ(h.Last().json["reason"], end.reason);
    EXPECT_EQ(h.Last().json["code"], end.code);
    EXPECT_EQ(Contains(h.Last().text, end.says), "");
    EXPECT_EQ(Contains(h.Last().text, "not reconnecting"), "");
    EXPECT_FALSE(h.host_->deadline().has_value()) << "no reconnect is due";
    EXPECT_FALSE(h.host_->finished()) << "the local data stays readable";
  }
}

// Lines typed while the account data is fetched again after a reconnect wait
// for it, as lines typed before the login ends do, and run in order once it is
// in; a connection lost meanwhile refuses them in words.
TEST(HostTest, LinesTypedDuringTheRefreshAfterAReconnectRunOnceItIsIn) {
  for (const bool lost_again : {false, true}) {
    SCOPED_TRACE(lost_again ? "lost during the refresh" : "the refresh ends");
    Harness h;
    h.LogIn();
    h.transport_.FireDisconnect(0);
    h.Pump();
    h.host_->CheckDeadline(*h.host_->deadline());
    h.transport_.FireConnect(2);
    h.Pump();
    h.Receive(MainType::Account, 1, Version(0, kMe, 3));
    ASSERT_EQ(Contains(h.Last().text, "logged in again"), "");
    h.transport_.ClearSent();
    const size_t before = h.output_.reports.size();
    h.host_->Handle(InputLine{"say 2002 typed during the refresh"});
    h.host_->Handle(InputLine{"contacts"});
    h.host_->Handle(InputLine{"help"});
    // help runs at once; the others wait, and nothing is sent yet.
    ASSERT_EQ(h.output_.reports.size(), before + 1);
    EXPECT_EQ(h.Last().json["command"], "help");
    EXPECT_TRUE(h.transport_.sent().empty());
    if (lost_again) {
      h.transport_.FireDisconnect(0);
      h.Pump();
      const std::vector<Json> after = Since(h, before + 1);
      ASSERT_GE(after.size(), 3u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i]["ok"], false);
        EXPECT_EQ(Contains(after[i].value("error", ""), "connection to the server was lost"), "");
      }
      EXPECT_EQ(after[0]["command"], "say");
      EXPECT_EQ(after[1]["command"], "contacts");
      EXPECT_TRUE(h.transport_.sent().empty());
      continue;
    }
    h.Receive(MainType::Account, 2, Group(5, kTeam) + Group(6, kEmpty));
    h.Receive(MainType::Account, 3, Profile(kMe, kZhangSan));
    h.Receive(MainType::Account, 7,
              Contact(2002, kLiSi, 5, kOldFriend) + Contact(3003, kWangWu, 0));
    const std::vector<Json> after = Since(h, before + 1);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]["event"], "ready");
    EXPECT_EQ(after[0]["source"], "server");
    EXPECT_EQ(after[1]["command"], "say");
    EXPECT_EQ(after[1]["ok"], true);
    EXPECT_EQ(after[2]["command"], "contacts");
    EXPECT_EQ(after[2]["contacts"].size(), 2u);
    ASSERT_EQ(h.transport_.sent().size(), 1u);
    EXPECT_EQ(h.transport_.sent()[0].main(), MainType::Chat);
  }
}

TEST(HostTest, WhatATerminalUserExpects) {
  Harness h;
  ASSERT_TRUE(h.host_->Start());
  h.transport_.FireConnect(2);
  h.Pump();
  // Lines before the login ends are held, and run once the account is ready;
  // help needs nothing and runs at once.
  const size_t before = h.output_.reports.size();
  h.inbox_.Push(InputLine{"contacts"});
  h.inbox_.Push(InputLine{"help"});
  h.Pump();
  ASSERT_EQ(h.output_.reports.size(), before + 1);
  EXPECT_EQ(h.Last().json["command"], "help");
  // A line that is not UTF-8 is refused, never run.
  h.inbox_.Push(InputLine{"say 2002 caf\xE9"});
  h.Pump();
  EXPECT_EQ(h.Last().json["ok"], false);
  EXPECT_EQ(Contains(h.Last().text, "not UTF-8"), "");
  const size_t held_from = h.output_.reports.size();
  h.Receive(MainType::Account, 1, Version(0, kMe, 3));
  h.Receive(MainType::Account, 2, Group(5, kTeam));
  h.Receive(MainType::Account, 3, Profile(kMe, kZhangSan));
  h.Receive(MainType::Account, 7, Contact(2002, kLiSi, 5, kOldFriend) + Contact(3003, kWangWu, 0));
  const std::vector<Json> after = Since(h, held_from);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["event"], "ready");
  EXPECT_EQ(Contains(h.output_.reports[held_from].text, "type help for the commands"), "");
  EXPECT_EQ(after[1]["command"], "contacts");
  EXPECT_EQ(after[1]["ok"], true);

  // A contact by name or remark wherever an id is taken; quotes go.
  const struct {
    const char* line;
    bool ok;
    const char* says;
  } cases[] = {
      {"say 李四 by name", true, "to 2002 李四: by name"},
      {"say 老朋友 by remark", true, "to 2002 李四: by remark"},
      {"say 赵六 hi", false, "neither a contact's id, name nor remark"},
      {"group add \"Team Blue\"", true, "the group \"Team Blue\""},
      {"remark 3003 \"old pal\"", true, "set to \"old pal\""},
      {"add 5005", true, "contact request sent to 5005"},
      {"add 5005", false, "still pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Report r = h.Run(c.line);
    EXPECT_EQ(r.json["ok"], c.ok) << r.text;
    EXPECT_EQ(Contains(r.text, c.says), "");
  }
  // An answer ends the wait: a new request may go.
  h.Receive(MainType::Contact, 2, U32(5005) + U32(2) + Field("", 32));
  EXPECT_EQ(h.Run("add 5005").json["ok"], true);

  // Each say has an id; the notices about messages name them, oldest first.
  const uint64_t first = h.Run("say 3003 one").json["id"];
  const uint64_t second = h.Run("say 3003 two").json["id"];
  EXPECT_EQ(second, first + 1);
  h.Receive(MainType::Chat, 1, U32(1) + U32(3003));
  EXPECT_EQ(h.Last().json["message"], first);
  EXPECT_EQ(Contains(h.Last().text, "message #" + std::to_string(first) + " to 3003"), "");
  h.Receive(MainType::Chat, 1, U32(4) + U32(3003));
  EXPECT_EQ(h.Last().json["message"], second);

  // Incoming messages: a time, and the remark with the name.
  h.Receive(MainType::Chat, 0, Chat(1, 2002, kMe, "hi" + std::string(1, '\0')));
  EXPECT_EQ(h.Last().json["remark"], "老朋友");
  EXPECT_EQ(h.Last().json["time"].get<std::string>().size(), 19u);
  EXPECT_EQ(h.Last().text.substr(0, 1), "[");
  EXPECT_EQ(Contains(h.Last().text, "] 2002 老朋友 (李四): hi"), "");

  // history N: the last N messages (20 unless said), and how many there are.
  for (int i = 0; i < 25; ++i) h.Run("say 2002 m" + std::to_string(i));
  const Report last = h.Run("history 2002");
  const size_t total = last.json["total"];
  EXPECT_EQ(last.json["entries"].size(), Host::kHistoryDefault);
  EXPECT_EQ(last.json["entries"].back()["message"], "m24");
  EXPECT_EQ(Contains(last.text, "the last 20 of " + std::to_string(total)), "");
  EXPECT_EQ(h.Run("history 2002 3").json["entries"].size(), 3u);
  EXPECT_EQ(h.Run("history 李四 all").json["entries"].size(), total);
  EXPECT_EQ(Contains(h.Run("history 2002 none").text, "usage: history ID [N|all]"), "");
}

TEST(HostTest, TabCompletionOffersWhatTheWordCanBe) {
  Harness h;
  h.LogIn();
  const struct {
    const char* before;
    size_t word_start;
    std::vector<std::string> candidates;
  } cases[] = {
      {"", 0, {}},  // every command: checked by size below
      {"pla", 0, {"playmates", "playmate"}},
      {"group r", 6, {"rename"}},
      {"say 2", 4, {"2002"}},
      {"say 李", 4, {"李四"}},
      {"say 老", 4, {"老朋友"}},
      {"accept ", 7, {"4004"}},
      {"move 2002 队", 10, {"队友"}},
      {"contacts x", 9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const Completion got = h.host_->Complete(c.before);
    EXPECT_EQ(got.word_start, c.word_start);
    if (std::string(c.before).empty()) {
      EXPECT_GT(got.candidates.size(), 15u);
    } else {
      EXPECT_EQ(got.candidates, c.candidates);
    }
  }
}

// The library tells of a removed contact before it takes the record out of
// its store; the main thread can handle the event first. From the event on,
// the contact is gone for every command, whatever the store still holds.
TEST(HostTest, AContactIsGoneFromTheRemovalEventOnEvenWhileTheStoreHoldsIt) {
  Harness h;
  h.LogIn();
  ASSERT_NE(h.client_->GetLogicManager()->FindUserInfo(2002), nullptr);
  // The event as the sink queues it, handled before the library's removal.
  h.host_->Handle(InboxItem(Event(ContactRemovedEvent{2002, std::nullopt})));
  ASSERT_EQ(h.Last().json["event"], "contact_removed");
  ASSERT_NE(h.client_->GetLogicManager()->FindUserInfo(2002), nullptr) << "still in the store";

  const struct {
    const char* line;
    const char* says;
  } refused[] = {
      {"say 2002 hi", "2002 is not one of your contacts"},
      {"say 李四 hi", "neither a contact's id, name nor remark"},
      {"say 老朋友 hi", "neither a contact's id, name nor remark"},
      {"remark 2002 x", "not one of your contacts"},
      {"move 2002 5", "not one of your contacts"},
      {"delete 2002", "not one of your contacts"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    const Report r = h.Run(c.line);
    EXPECT_EQ(r.json["ok"], false);
    EXPECT_EQ(Contains(r.text, c.says), "");
  }
  EXPECT_TRUE(h.transport_.sent().empty()) << "nothing was sent about the removed contact";
  const Json contacts = h.Run("contacts").json["contacts"];
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["id"], 3003);
  EXPECT_TRUE(h.host_->Complete("say 2").candidates.empty());
  EXPECT_TRUE(h.host_->Complete("say 李").candidates.empty());
  // Asked again, not "already your contact".
  EXPECT_EQ(h.Run("add 2002").json["ok"], true);

  // Added again later: a contact like any other.
  h.Receive(MainType::Account, 4, Contact(2002, kLiSi, 0));
  ASSERT_EQ(h.Last().json["event"], "contact_updated");
  h.transport_.ClearSent();
  EXPECT_EQ(h.Run("say 2002 hi again").json["ok"], true);
  EXPECT_EQ(h.transport_.sent().size(), 1u);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `page` writes a page of its own made from the history file: UTF-8, titled
// with the peer as the user knows them, every text escaped; the history file
// keeps its bytes.
TEST(HostTest, PageWritesTheHistoryAsAPageOfItsOwn) {
  vexa::testing::ScopedTempCwd start;
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::create_directory("data");
  std::filesystem::current_path("data");
  Harness h(/*fresh_dir=*/false, started.string());
  h.LogIn();
  EXPECT_EQ(h.Run("say 2002 <script>alert('x')</script> & \"q\"").json["ok"], true);
  h.Receive(MainType::Chat, 0, Chat(1, 2002, kMe, "\xC4\xE3\xBA\xC3\r\nx" + std::string(1, '\0')));
  const std::string history_path = h.Run("history 2002").json["path"];
  const std::string history_before = ReadFile(history_path);

  // Without FILE: beside the data, named after the account and the peer.
  const Report page = h.Run("page 老朋友");
  ASSERT_EQ(page.json["ok"], true) << page.text;
  const std::filesystem::path beside = started / "data" / "pages" / "1001-2002.html";
  EXPECT_EQ(page.json["path"], beside.string());
  EXPECT_EQ(page.json["history"], history_path);
  EXPECT_EQ(page.json["total"], 2);
  EXPECT_EQ(
      Contains(page.text, "the history with 2002 李四 (2 messages) as a page: " + beside.string()),
      "");
  const std::string html = ReadFile(beside);
  for (const char* part :
       {"<meta charset=\"utf-8\">", "<title>Chat history with 2002 老朋友 (李四)</title>",
        "<h1>Chat history with 2002 老朋友 (李四)</h1>", "font:16px",
        "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;", "<b>李四</b>",
        "你好<br>x"}) {
    EXPECT_EQ(Contains(html, part), "");
  }
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(ReadFile(history_path), history_before) << "the history file is left as it was";
  EXPECT_FALSE(std::filesystem::exists(beside.string() + ".part"));

  // A FILE is taken from where vexa was started, and written over.
  std::filesystem::create_directory(started / "out");
  std::ofstream(started / "out" / "li.html") << "old";
  const Report named = h.Run("page 2002 out/li.html");
  ASSERT_EQ(named.json["ok"], true) << named.text;
  EXPECT_EQ(named.json["path"], (started / "out" / "li.html").string());
  EXPECT_EQ(ReadFile(started / "out" / "li.html"), html);
  // A former contact's history still makes a page, named by the id alone.
  EXPECT_EQ(h.Run("delete 2002").json["ok"], true);
  ASSERT_EQ(h.Run("page 2002 out/li.html").json["ok"], true);
  EXPECT_EQ(
      Contains(ReadFile(started / "out" / "li.html"), "<title>Chat history with 2002</title>"), "");

  // A folder that does not exist is said, and nothing is left behind.
  const Report failed = h.Run("page 2002 nosuch/li.html");
  EXPECT_EQ(failed.json["ok"], false);
  EXPECT_EQ(Contains(failed.text, "cannot write"), "");
  EXPECT_FALSE(std::filesystem::exists(started / "nosuch"));
}

// The files on this machine were fetched at data version 3. A second login
// whose reply gives another version (the account changed since, here or on
// another machine) says so once, in words that do not call the files wrong,
// and fetches the data; the same version opens the files and asks nothing.
TEST(HostTest, ASecondLoginFetchesAgainOnlyWhenTheAccountChanged) {
  struct Case {
    const char* name;
    uint32_t server_version;
    bool fetches;
  } cases[] = {
      {"the same version", 3, false},
      {"a newer version", 9, true},
      {"an older version (the server's data restored)", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness first;
    first.LogIn();
    // Another process on this machine; the server's data may have moved on.
    Harness second(/*fresh_dir=*/false);
    ASSERT_TRUE(second.host_->Start());
    second.transport_.FireConnect(2);
    second.Pump();
    second.transport_.ClearSent();
    second.Receive(MainType::Account, 1, Version(0, kMe, c.server_version));
    const auto notices = [&] {
      std::vector<Report> found;
      for (const Report& r : second.output_.reports) {
        if (r.json.value("event", "") == "account_changed") found.push_back(r);
      }
      return found;
    };
    ASSERT_TRUE(second.Saw("ready"));
    if (!c.fetches) {
      EXPECT_TRUE(notices().empty());
      EXPECT_TRUE(second.transport_.sent().empty()) << "nothing is asked of the server";
      EXPECT_EQ(Contains(second.Last().text, "(nothing asked of the server)"), "");
      continue;
    }
    ASSERT_EQ(notices().size(), 1u);
    const Report notice = notices()[0];
    EXPECT_EQ(notice.json["local_version"], 3);
    EXPECT_EQ(notice.json["server_version"], c.server_version);
    EXPECT_EQ(notice.text,
              "the account changed since these files were fetched (data version 3 "
              "here, " +
                  std::to_string(c.server_version) + " on the server): fetching it again");
    for (const Report& r : second.output_.reports) {
      EXPECT_EQ(r.text.find("nothing asked"), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find("older"), std::string::npos) << r.text;
    }
    ASSERT_EQ(second.transport_.sent().size(), 1u);
    EXPECT_EQ(second.transport_.sent()[0].main(), MainType::Session) << "the data is asked for";

    // What the server has now is shown: contact 5005, added elsewhere.
    second.output_.reports.clear();
    second.Receive(MainType::Account, 2, Group(5, kTeam) + Group(6, kEmpty));
    second.Receive(MainType::Account, 3, Profile(kMe, kZhangSan));
    second.Receive(MainType::Account, 7,
                   Contact(2002, kLiSi, 5, kOldFriend) + Contact(3003, kWangWu, 0) +
                       Contact(5005, kZhaoLiu, 0));
    ASSERT_TRUE(second.Saw("ready"));
    EXPECT_EQ(second.Last().json["source"], "server");
    EXPECT_EQ(second.Last().json["contacts"].size(), 3u);
    EXPECT_TRUE(notices().empty()) << "said once";
    EXPECT_EQ(second.transport_.sent().size(), 1u) << "fetched once";
  }
}

TEST(ReportTest, JsonLinesNeverThrowOnBytesThatAreNotUtf8) {
  Report r = EventReport("x", Json{{"raw", std::string("\xFF\xFE")}}, "text");
  const std::string line = JsonLine(r);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(Json::parse(line)["display"], "text");
  EXPECT_EQ(Json::parse(line)["event"], "x");
}

}  // namespace
}  // namespace vexa::cli
