// vexa-dump on the files the store itself writes, and on every way a file can
// be unfit: the program's exit status and what it says, in JSON and text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "port/env.h"
#include "store/logic_manager.h"
#include "tests/support/temp_dir.h"
#include "tools/vexa-dump/dump.h"

namespace {

namespace fs = std::filesystem;
using vexa::dump::FileKind;
using vexa::dump::Json;
using vexa::testing::WriteBytes;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs vexa-dump with args; its standard output and exit status.
Outcome Dump(const std::string& args) {
  Outcome run;
  FILE* p = popen((std::string(VEXA_DUMP_PATH) + " " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) run.out.append(buffer, n);
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Json Parse(const std::string& line) {
  return Json::parse(line, nullptr, /*allow_exceptions=*/false);
}

UserRecord Contact(uint32_t id, const char* name, int32_t group, const char* remark) {
  UserRecord r;
  std::memset(&r, 0, sizeof(r));
  r.serverValue1 = 11;
  r.groupId = group;
  std::strncpy(r.remark, remark, sizeof(r.remark) - 1);
  r.profile.userId = id;
  std::strncpy(r.profile.body, name, sizeof(r.profile.body) - 1);
  return r;
}

template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof(T));
}

// GB2312 bytes of "好友" (the friends group's default name) and of "张三".
const char kFriends[] = "\xBA\xC3\xD3\xD1";
const char kZhangSan[] = "\xD5\xC5\xC8\xFD";

// An account as the store writes it: own profile, two contacts (one with a
// Chinese name and a host block), a group, a playmate, the version, and a
// history with markup, a line break and a backslash in one message.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VersionInfo version{0, 1001, 7, 0xAB, 0xCD};
    store_.OpenUserData(&version);
    dir_ = store_.GetUserDir();
    ProfileInfo me;
    std::memset(&me, 0, sizeof(me));
    me.userId = 1001;
    std::strcpy(me.body, "me");
    ASSERT_TRUE(store_.SetMyInfo(&me));
    store_.UpdateUserInfo(Contact(2002, kZhangSan, 5, "pal"));
    store_.UpdateUserInfo(Contact(3003, "bob", 0, ""));
    std::memset(store_.FindUserExtra(3003), 0x5A, 88);
    ASSERT_TRUE(store_.SaveUserInfos());
    SubGroupInfo team{5, "team"};
    store_.AddSubGroup(team);
    ASSERT_TRUE(store_.SaveSubGroups());
    store_.AddGameMate(4004, "cy", "room 9", 3);
    store_.SaveVersionInfo();
    store_.AppendChatLog(2002, kZhangSan, "x<y & z\r\nline \\ two");
    store_.AppendChatLog(2002, "me", "second");
    // Reopen, so the group file holds the default groups as every load leaves them.
    ASSERT_TRUE(store_.OpenUserData(&version));
    ASSERT_TRUE(store_.SaveSubGroups());
  }

  vexa::testing::ScopedTempCwd cwd_;
  vexa::store::VexaLogicManager store_{vexa::port::Env::Default()};
  fs::path dir_;
};

TEST_F(AccountTest, ShowsEveryFileOfAnAccountInJson) {
  const Outcome run = Dump("--json " + dir_.string());
  ASSERT_EQ(run.status, 0) << run.out;
  const Json doc = Parse(run.out);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  ASSERT_EQ(doc["files"].size(), 5u);
  for (const Json& file : doc["files"]) EXPECT_TRUE(file["errors"].empty()) << file.dump();

  const Json& version = doc["files"][0]["records"][0];
  EXPECT_EQ(version["userId"], 1001);
  EXPECT_EQ(version["dataVersion"], 7);
  EXPECT_EQ(version["serverValue2"], 0xCD);
  EXPECT_EQ(doc["files"][1]["records"][0]["name"], "me");

  const Json& contacts = doc["files"][2]["records"];
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0]["userId"], 2002);
  EXPECT_EQ(contacts[0]["name"], "张三");
  EXPECT_EQ(contacts[0]["remark"], "pal");
  EXPECT_EQ(contacts[0]["groupId"], 5);
  EXPECT_EQ(contacts[0]["serverValue1"], 11);
  EXPECT_FALSE(contacts[0].contains("extra")) << "an all-zero host block is left out";
  std::string extra;
  for (int i = 0; i < 88; ++i) extra += "5a";
  EXPECT_EQ(contacts[1]["extra"], extra);

  const Json& groups = doc["files"][3]["records"];
  ASSERT_EQ(groups.size(), 4u);  // the server's group and the three defaults, in id order
  EXPECT_EQ(groups[0]["groupId"], 0);
  EXPECT_EQ(groups[0]["name"], "好友");
  EXPECT_EQ(groups[1]["name"], "team");
  EXPECT_EQ(groups[2]["name"], "在线管理员");
  EXPECT_EQ(groups[3]["groupId"], 0x6FFFFFFF);

  const Json& mate = doc["files"][4]["records"][0];
  EXPECT_EQ(mate["userId"], 4004);
  EXPECT_EQ(mate["text2"], "room 9");
  EXPECT_EQ(mate["value"], 3);
  EXPECT_TRUE(mate["added"].get<std::string>().ends_with(" UTC"));

  ASSERT_EQ(doc["histories"].size(), 1u);
  EXPECT_EQ(doc["histories"][0]["peerId"], 2002);
  EXPECT_EQ(doc["histories"][0]["entries"].size(), 2u);
}

TEST_F(AccountTest, HistoryEntriesComeBackAsTheyWereWritten) {
  const Outcome run = Dump("--json " + (dir_ / "chat" / "2002.html").string());
  ASSERT_EQ(run.status, 0) << run.out;
  const Json doc = Parse(run.out);
  ASSERT_EQ(doc["entries"].size(), 2u) << run.out;
  const Json& first = doc["entries"][0];
  EXPECT_EQ(first["name"], "张三");
  // The escapes undone, CR LF back from <br>; a backslash shows doubled.
  EXPECT_EQ(first["text"], "x<y & z\r\nline \\\\ two");
  EXPECT_EQ(first["time"].get<std::string>().size(), 19u) << first["time"];
  EXPECT_EQ(doc["entries"][1]["name"], "me");
  EXPECT_EQ(doc["entries"][1]["text"], "second");
}

TEST_F(AccountTest, TextShowsASummaryAndEveryRecord) {
  const Outcome run = Dump((dir_ / "userinfo.vx").string());
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("userinfo.vx: contacts, 504 bytes, 2 records\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  [0] userId=2002 name=\"张三\" remark=\"pal\" groupId=5"),
            std::string::npos)
      << run.out;
  const Outcome history = Dump((dir_ / "chat" / "2002.html").string());
  EXPECT_NE(history.out.find(" 张三: x<y & z\\r\\nline \\\\ two\n"), std::string::npos)
      << history.out;
}

// A host's data directory (the store's folder below it) shows each account
// directory in it, named or given with --data-dir; one with none fails.
TEST_F(AccountTest, ADataDirectoryShowsEveryAccountBelowIt) {
  const fs::path second = dir_.parent_path() / std::string(32, 'f');
  fs::copy(dir_, second, fs::copy_options::recursive);
  fs::create_directories(dir_.parent_path() / "not-an-account");
  const Outcome alone = Dump("--json " + dir_.string());
  ASSERT_EQ(alone.status, 0) << alone.out;
  for (const std::string& args :
       {"--json --data-dir " + cwd_.path().string(), "--json " + cwd_.path().string(),
        std::string("--json --data-dir .")}) {
    SCOPED_TRACE(args);
    const Outcome run = Dump(args);
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<Json> docs;
    size_t start = 0;
    for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
      docs.push_back(Parse(run.out.substr(start, end - start)));
    ASSERT_EQ(docs.size(), 2u) << run.out;
    // In name order, "fff..." last; each as when named alone.
    EXPECT_EQ(fs::path(docs[1]["accountDir"].get<std::string>()).filename(), second.filename());
    Json first = docs[0], named = Parse(alone.out);
    EXPECT_EQ(fs::path(first["accountDir"].get<std::string>()).filename(), dir_.filename());
    EXPECT_EQ(first["files"].size(), named["files"].size());
    EXPECT_EQ(first["files"][2]["records"], named["files"][2]["records"]);
    EXPECT_EQ(first["histories"][0]["entries"], named["histories"][0]["entries"]);
  }
  const Outcome text = Dump("--data-dir .");
  EXPECT_EQ(text.status, 0);
  const std::string shown = (fs::path(".") / "Vexa" / second.filename()).string();
  EXPECT_NE(text.out.find("account directory " + shown + "\n"), std::string::npos) << text.out;

  vexa::testing::ScopedTempCwd empty;
  fs::create_directory("Vexa");
  EXPECT_EQ(Dump("--json --data-dir .").status, 1);
  EXPECT_EQ(Dump("--json --data-dir").status, 2);
}

// The store's rule for a file holding one id twice, and the dump's word on it.
TEST_F(AccountTest, ADuplicateIdIsNotedAsTheStoreLoadsIt) {
  WriteBytes(dir_ / "userinfo.vx", Bytes(UserInfo{Contact(9, "old", 0, ""), {}}) +
                                       Bytes(UserInfo{Contact(9, "new", 0, ""), {}}));
  const Outcome run = Dump("--json " + (dir_ / "userinfo.vx").string());
  EXPECT_EQ(run.status, 0) << "a duplicate is harmless";
  const Json doc = Parse(run.out);
  ASSERT_EQ(doc["notes"].size(), 1u) << run.out;
  EXPECT_NE(doc["notes"][0].get<std::string>().find("a load keeps record 1"), std::string::npos);
  VersionInfo version{0, 1001, 7, 0, 0};
  store_.OpenUserData(&version);
  ASSERT_NE(store_.FindUserInfo(9), nullptr);
  EXPECT_STREQ(store_.FindUserInfo(9)->record.profile.body, "new");
}

// Bytes that are no GBK character show escaped, and nothing else is lost.
TEST(VexaDumpTextTest, UnconvertibleBytesAreEscaped) {
  struct Case {
    std::string field, shown;
  } cases[] = {
      {"plain", "plain"},
      {"\xFFx", "\\xFFx"},                            // no GBK character
      {"ab\xC4", "ab\\xC4"},                          // a lead byte cut by the field's end
      {"\xC4\x0A!", "\\xC4\n!"},                      // a lead byte before a control character
      {std::string(kFriends) + "\xFF", "好友\\xFF"},  // converts up to the bad byte
      {"a\\b", "a\\\\b"},                             // a real backslash, told apart
  };
  for (const Case& c : cases) {
    SubGroupInfo group;
    std::memset(&group, 0, sizeof(group));
    std::memcpy(group.name, c.field.data(), c.field.size());
    const Json doc = vexa::dump::DumpBytes(FileKind::kSubGroups, "subgroupinfo.vx", Bytes(group));
    EXPECT_EQ(doc["records"][0]["name"], c.shown) << c.field;
  }
  // A text that fills its whole field is shown whole, and noted.
  SubGroupInfo full;
  std::memset(&full, 'n', sizeof(full));
  full.groupId = 3;
  const Json doc = vexa::dump::DumpBytes(FileKind::kSubGroups, "subgroupinfo.vx", Bytes(full));
  EXPECT_EQ(doc["records"][0]["name"], std::string(32, 'n'));
  ASSERT_EQ(doc["notes"].size(), 1u);
  EXPECT_FALSE(vexa::dump::HasErrors(doc));
}

// Every way a file can be unfit: a clear error, and exit status 1.
TEST(VexaDumpBadFileTest, SaysWhatIsWrongAndFails) {
  const std::string head =
      "<!DOCTYPE html PUBLIC \"x\"><html><head></head><body onload=\"initdl()\">";
  const std::string entry = "<dl><dt>a[2026-01-02 03:04:05]:</dt><dd>t</dd></dl></body></html>";
  struct Case {
    const char* file;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"version.vx", "", "empty"},
      {"version.vx", std::string(19, '\1'), "truncated: 19 of 20 bytes"},
      {"version.vx", std::string(21, '\1'), "oversized: 21 bytes"},
      {"myinfo.vx", std::string(119, 'm'), "truncated: 119 of 120 bytes"},
      {"myinfo.vx", std::string(240, 'm'), "oversized: 240 bytes"},
      {"userinfo.vx", std::string(2 * 252 + 100, '\0'), "then 100 bytes of a partial one"},
      {"subgroupinfo.vx", std::string(35, '\0'), "0 records, then 35 bytes"},
      {"gamemate.vx", std::string(3 * 112 + 50, '\0'), "3 records, then 50 bytes"},
      {"7.html", "", "empty"},
      {"7.html", "<html>hello", "no history head"},
      {"7.html", head + entry + entry.substr(0, 30), "truncated: the entry at byte"},
      {"7.html", head + entry.substr(0, entry.size() - 3), "lacks its closing tags"},
      {"7.html", head + entry + "junk", "unexpected bytes at byte"},
  };
  vexa::testing::ScopedTempCwd cwd;
  for (const Case& c : cases) {
    WriteBytes(c.file, c.bytes);
    const Outcome json = Dump(std::string("--json ") + c.file);
    EXPECT_EQ(json.status, 1) << c.file << " " << c.error;
    const Json doc = Parse(json.out);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    ASSERT_FALSE(doc["errors"].empty()) << c.file << ": " << json.out;
    EXPECT_NE(doc["errors"][0].get<std::string>().find(c.error), std::string::npos)
        << c.file << ": " << doc["errors"][0];
    const Outcome text = Dump(c.file);
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find(std::string("  error: ") + doc["errors"][0].get<std::string>()),
              std::string::npos)
        << text.out;
  }
}

TEST(VexaDumpBadFileTest, MissingOversizedAndUnknown) {
  vexa::testing::ScopedTempCwd cwd;
  Outcome run = Dump("--json myinfo.vx");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Parse(run.out)["errors"][0], "missing");

  // Larger than any account file: refused before it is read (the file is sparse).
  {
    FILE* f = std::fopen("userinfo.vx", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(vexa::dump::kMaxFileSize) + 1), 0);
    std::fclose(f);
  }
  run = Dump("--json userinfo.vx");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("oversized"), std::string::npos) << run.out;

  // A path that is not UTF-8 is named in valid JSON all the same, its bytes
  // escaped as a text's are, in JSON and text alike.
  fs::create_directories("\xFF\\\xE5\xBC/chat");
  WriteBytes("\xFF\\\xE5\xBC/version.vx", std::string(3, '\1'));
  run = Dump("--json '\xFF\\\xE5\xBC/version.vx'");
  EXPECT_EQ(run.status, 1);
  const Json named = Parse(run.out);
  ASSERT_FALSE(named.is_discarded()) << run.out;
  EXPECT_EQ(named["file"], "\\xFF\\\\\\xE5\\xBC/version.vx");
  EXPECT_NE(named["errors"][0].get<std::string>().find("truncated"), std::string::npos);
  run = Dump("'\xFF\\\xE5\xBC/version.vx'");
  EXPECT_EQ(run.out.rfind("\\xFF\\\\\\xE5\\xBC/version.vx: version", 0), 0u) << run.out;
  run = Dump("--json '\xFF\\\xE5\xBC'");
  EXPECT_EQ(Parse(run.out)["accountDir"], "\\xFF\\\\\\xE5\\xBC") << run.out;

  EXPECT_EQ(Dump("notes.txt").status, 2);
  EXPECT_EQ(Dump("").status, 2);
  EXPECT_EQ(Dump("--bogus myinfo.vx").status, 2);

  // An account directory that lacks the files the store needs fails; one
  // without the playmate or version file is complete.
  fs::create_directories("acct/chat");
  run = Dump("--json acct");
  EXPECT_EQ(run.status, 1);
  WriteBytes("acct/myinfo.vx", std::string(120, '\0'));
  WriteBytes("acct/userinfo.vx", "");
  WriteBytes("acct/subgroupinfo.vx", "");
  run = Dump("--json acct");
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
