// Opening an account: the directory named by the digest of the user id, the
// order of the loads and what each outcome leaves in the store.
#include <set>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

using AccountOpenTest = StoreTest;

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_F(AccountOpenTest, UserDirectoryIsNamedByTheDigestOfTheId) {
  EXPECT_EQ(store_.GetUserDir(), nullptr);
  struct Case {
    uint32_t id;
    const char* hex;  // MD5 of the id's four bytes, least significant first
  } cases[] = {
      {1, "4352d88a78aa39750bf70cd6f27bcaa5"},
      {0xFFFFFFFF, "a54f0041a9e15b050f25c463f1db7449"},
      {0x12345678, "f6532621685700b88aecbf202dc8f9d2"},
  };
  std::string cwd;
  ASSERT_TRUE(env_.GetCurrentDir(&cwd));
  for (const Case& c : cases) {
    Open(c.id);
    ASSERT_NE(store_.GetUserDir(), nullptr);
    EXPECT_EQ(std::string(store_.GetUserDir()), cwd + "/Vexa/" + c.hex);
    EXPECT_TRUE(fs::is_directory(fs::path(store_.GetUserDir()) / "chat"));
  }
}

TEST_F(AccountOpenTest, FirstLoginMakesDirectoriesAndWritesNoFile) {
  const VersionInfo received = MakeVersion(kAccount, 3, 11, 12);
  EXPECT_FALSE(store_.OpenUserData(&received));
  EXPECT_EQ(Bytes(*store_.GetVersionInfo()), Bytes(received));
  EXPECT_EQ(Bytes(*store_.GetMyInfo()), std::string(120, '\0'));
  EXPECT_EQ(store_.EnumSubGroups(nullptr), 0u);
  EXPECT_TRUE(env_.ReplacedPaths().empty());
  EXPECT_EQ(Listing(store_.GetUserDir()), (std::set<std::string>{"chat"}));
  EXPECT_TRUE(Listing(fs::path(store_.GetUserDir()) / "chat").empty());
}

TEST_F(AccountOpenTest, NullRecordChangesNothing) {
  WriteCompleteAccount({MakeUserInfo(5)});
  ASSERT_TRUE(Open());
  const std::string dir = store_.GetUserDir();
  const std::string version = Bytes(*store_.GetVersionInfo());
  EXPECT_FALSE(store_.OpenUserData(nullptr));
  EXPECT_EQ(std::string(store_.GetUserDir()), dir);
  EXPECT_EQ(Bytes(*store_.GetVersionInfo()), version);
  EXPECT_NE(store_.FindUserInfo(5), nullptr);
  EXPECT_EQ(store_.EnumSubGroups(nullptr), 3u);
}

// What a version file of these bytes leaves as the version record, when the
// login brings data version 7.
struct VersionCase {
  const char* name;
  std::string file;
  bool file_wins;
};

TEST_F(AccountOpenTest, VersionRecordIsTheFilesOnlyForTheSameDataVersion) {
  const VersionInfo received = MakeVersion(kAccount, 7, 1, 2);
  const std::string same = Bytes(MakeVersion(kAccount, 7, 100, 200));
  const VersionCase cases[] = {
      {"same data version, other server values", same, true},
      {"bytes after the record are ignored", same + "trailing", true},
      {"other data version", Bytes(MakeVersion(kAccount, 6, 100, 200)), false},
      {"19 bytes", same.substr(0, 19), false},
      {"empty", "", false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(File("version.vx"), c.file);
    store_.OpenUserData(&received);
    EXPECT_EQ(Bytes(*store_.GetVersionInfo()), c.file_wins ? same : Bytes(received));
    EXPECT_EQ(ReadBytes(File("version.vx")), c.file);
  }
  fs::remove(File("version.vx"));
  store_.OpenUserData(&received);
  EXPECT_EQ(Bytes(*store_.GetVersionInfo()), Bytes(received));
}

TEST_F(AccountOpenTest, OpenAcceptsTheStoresOwnVersionRecord) {
  WriteBytes(File("version.vx"), Bytes(MakeVersion(kAccount, 7, 100, 200)));
  Open(kAccount, 8);
  // The reset zeroes the record this pointer addresses; the open must use the
  // values it had.
  EXPECT_FALSE(store_.OpenUserData(store_.GetVersionInfo()));
  EXPECT_EQ(Bytes(*store_.GetVersionInfo()), Bytes(MakeVersion(kAccount, 8)));
  EXPECT_NE(store_.GetUserDir(), nullptr);
}

// Which of the three files are present, and what the open then gives.
struct CompletenessCase {
  const char* name;
  bool profile, contacts, groups;
  bool result;
  uint32_t expected_contacts, expected_groups;
};

TEST_F(AccountOpenTest, ResultIsTrueOnlyWhenProfileContactsAndGroupsLoad) {
  const CompletenessCase cases[] = {
      {"all three", true, true, true, true, 1, 4},
      {"no groups", true, true, false, false, 1, 0},
      {"no contacts: groups are not read", true, false, true, false, 0, 0},
      {"no profile: neither table is read", false, true, true, false, 0, 0},
  };
  for (const CompletenessCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UserDir());
    Open();
    WriteCompleteAccount({MakeUserInfo(5)}, {MakeGroup(3, "three")});
    WriteBytes(File("gamemate.vx"), Bytes(MakeMate(8, UtcSeconds(2021, 3, 1))));
    env_.SetUtcNow(UtcSeconds(2021, 3, 2));
    if (!c.profile) fs::remove(File("myinfo.vx"));
    if (!c.contacts) fs::remove(File("userinfo.vx"));
    if (!c.groups) fs::remove(File("subgroupinfo.vx"));
    EXPECT_EQ(Open(), c.result);
    EXPECT_EQ(store_.EnumUserIds(nullptr), c.expected_contacts);
    EXPECT_EQ(store_.EnumSubGroups(nullptr), c.expected_groups);
    EXPECT_NE(store_.FindGameMate(8), nullptr) << "playmates load before the profile";
    EXPECT_EQ(Bytes(*store_.GetMyInfo()),
              c.profile ? Bytes(MakeProfile(kAccount, "me")) : std::string(120, '\0'));
  }
}

// A read that fails part-way counts as a file that cannot be read: nothing
// of it is kept. Each limit lets the files up to that size read whole.
struct ReadFailureCase {
  long limit;  // bytes a read may deliver before it fails
  bool result;
  uint32_t contacts, groups, mates;
  bool profile;       // the file's profile, else zero
  bool file_version;  // the file's version record, else the received one
};

TEST_F(AccountOpenTest, ReadsThatFailPartWayCountAsUnreadableFiles) {
  // version 20 bytes, profile 120, playmates 224, contacts 504, groups 36.
  const ReadFailureCase cases[] = {
      {1000, true, 2, 4, 2, true, true},  {300, false, 0, 0, 2, true, true},
      {150, false, 0, 0, 0, true, true},  {100, false, 0, 0, 0, false, true},
      {10, false, 0, 0, 0, false, false},
  };
  env_.SetUtcNow(UtcSeconds(2021, 3, 2));
  WriteCompleteAccount({MakeUserInfo(5), MakeUserInfo(6)}, {MakeGroup(3, "three")});
  WriteBytes(File("gamemate.vx"),
             Bytes(std::vector<GameMate>{MakeMate(8, UtcSeconds(2021, 3, 1)),
                                         MakeMate(9, UtcSeconds(2021, 3, 1))}));
  const VersionInfo stored = MakeVersion(kAccount, kDataVersion, 100, 200);
  WriteBytes(File("version.vx"), Bytes(stored));
  const VersionInfo received = MakeVersion(kAccount, kDataVersion);
  for (const ReadFailureCase& c : cases) {
    SCOPED_TRACE(c.limit);
    env_.fail_read_after = c.limit;
    EXPECT_EQ(store_.OpenUserData(&received), c.result);
    env_.fail_read_after = -1;
    EXPECT_EQ(store_.EnumUserIds(nullptr), c.contacts);
    EXPECT_EQ(store_.EnumSubGroups(nullptr), c.groups);
    EXPECT_EQ(store_.EnumGameMateIds(nullptr), c.mates);
    EXPECT_EQ(Bytes(*store_.GetMyInfo()),
              c.profile ? Bytes(MakeProfile(kAccount, "me")) : std::string(120, '\0'));
    EXPECT_EQ(Bytes(*store_.GetVersionInfo()), Bytes(c.file_version ? stored : received));
  }
}

TEST_F(AccountOpenTest, ShortProfileKeepsItsBytesButIsIncomplete) {
  WriteCompleteAccount();
  const std::string profile = Bytes(MakeProfile(kAccount, "me"));
  WriteBytes(File("myinfo.vx"), profile.substr(0, 119));
  EXPECT_FALSE(Open());
  EXPECT_EQ(Bytes(*store_.GetMyInfo()), profile.substr(0, 119) + std::string(1, '\0'));
  EXPECT_EQ(store_.EnumSubGroups(nullptr), 0u);
}

TEST_F(AccountOpenTest, SecondAccountReplacesTablesButNotTheHostData) {
  HostData host;
  for (int i = 0; i < 72; ++i) host.bytes[i] = static_cast<uint8_t>(i + 1);
  store_.SetHostData(&host);
  env_.SetUtcNow(UtcSeconds(2021, 3, 2));
  WriteCompleteAccount({MakeUserInfo(5)}, {MakeGroup(3, "three")});
  WriteBytes(File("gamemate.vx"), Bytes(MakeMate(8, UtcSeconds(2021, 3, 1))));
  ASSERT_TRUE(Open());

  const VersionInfo second = MakeVersion(2, 1);
  EXPECT_FALSE(store_.OpenUserData(&second));
  EXPECT_EQ(store_.EnumUserIds(nullptr), 0u);
  EXPECT_EQ(store_.EnumSubGroups(nullptr), 0u);
  EXPECT_EQ(store_.EnumGameMateIds(nullptr), 0u);
  EXPECT_EQ(Bytes(*store_.GetHostData()), Bytes(host));

  ASSERT_TRUE(Open());
  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(MateIds(), (std::vector<uint32_t>{8}));
}

// What an account that could not be opened leaves: no user directory, and
// every load, save and append refused, so no other account's files are read
// or overwritten.
void ExpectNoAccountOpen(VexaLogicManager& store, vexa::testing::FaultEnv& env) {
  EXPECT_EQ(store.GetUserDir(), nullptr);
  env.ClearRecord();
  store.UpdateUserInfo(MakeUser(6));
  EXPECT_FALSE(store.SaveUserInfos());
  EXPECT_FALSE(store.SaveSubGroups());
  EXPECT_FALSE(store.SaveMyInfo());
  store.SaveVersionInfo();
  store.AddGameMate(7, "a", "b", 0);
  store.AppendChatLog(6, "a", "b");
  EXPECT_FALSE(store.LoadUserInfos());
  EXPECT_EQ(store.GetChatLogPath(6), nullptr);
  EXPECT_TRUE(env.ReplacedPaths().empty());
  EXPECT_EQ(env.append_count(), 0);
}

TEST_F(AccountOpenTest, UnreadableCurrentDirectoryOpensNothingAndWritesNothing) {
  WriteCompleteAccount({MakeUserInfo(5)});
  ASSERT_TRUE(Open());
  const std::string before = ReadBytes(File("userinfo.vx"));
  const fs::path dir = UserDir();
  env_.fail_get_cwd = true;
  const VersionInfo received = MakeVersion(2, 4);
  EXPECT_FALSE(store_.OpenUserData(&received));
  EXPECT_EQ(Bytes(*store_.GetVersionInfo()), Bytes(received));
  EXPECT_EQ(store_.EnumUserIds(nullptr), 0u);
  ExpectNoAccountOpen(store_, env_);
  EXPECT_EQ(ReadBytes(dir / "userinfo.vx"), before) << "the old account's files stay";
}

TEST_F(AccountOpenTest, FailedDigestOpensNoAccount) {
  WriteCompleteAccount({MakeUserInfo(5)});
  ASSERT_TRUE(Open());
  const fs::path first = UserDir();
  const std::string contacts = ReadBytes(first / "userinfo.vx");
  // Were the failure ignored, every account would open the directory of the
  // all-zero digest, and a second account would load the first one's data.
  env_.fail_md5 = true;
  EXPECT_FALSE(Open(2));
  EXPECT_EQ(store_.EnumUserIds(nullptr), 0u);
  ExpectNoAccountOpen(store_, env_);
  EXPECT_FALSE(fs::exists(first.parent_path() / std::string(32, '0')));
  EXPECT_FALSE(Open(kAccount)) << "not even the account opened before";
  EXPECT_EQ(store_.EnumUserIds(nullptr), 0u);
  EXPECT_EQ(ReadBytes(first / "userinfo.vx"), contacts);

  env_.fail_md5 = false;
  EXPECT_TRUE(Open());
  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{5}));
}

// The user directory lives in a field of 260 bytes: a current directory long
// enough that "<cwd>/Vexa/<32 digits>" needs more opens no account, rather
// than one under a cut path.
TEST_F(AccountOpenTest, UserDirectoryThatDoesNotFitOpensNoAccount) {
  const std::string digits = "4352d88a78aa39750bf70cd6f27bcaa5";  // account 1
  // "/Vexa/" and the digits take 38 bytes, so 221 is the longest that fits.
  for (size_t length : {size_t{221}, size_t{222}, size_t{400}, size_t{5000}}) {
    SCOPED_TRACE(length);
    const std::string cwd = "/" + std::string(length - 1, 'd');
    env_.SetCurrentDir(cwd);
    EXPECT_FALSE(Open());
    if (length <= 221) {
      ASSERT_NE(store_.GetUserDir(), nullptr);
      EXPECT_EQ(std::string(store_.GetUserDir()), cwd + "/Vexa/" + digits);
      EXPECT_EQ(std::strlen(store_.GetUserDir()), length + 38);
    } else {
      ExpectNoAccountOpen(store_, env_);
    }
  }
}

// A host may keep the pointer GetUserDir gave it across a second login: it
// stays valid for the store's life and shows the path of the latest open.
TEST_F(AccountOpenTest, UserDirPointerLivesAsLongAsTheStore) {
  Open(1);
  const char* kept = store_.GetUserDir();
  ASSERT_NE(kept, nullptr);
  const std::string first = kept;
  Open(0x12345678);
  EXPECT_EQ(store_.GetUserDir(), kept);
  EXPECT_EQ(std::string(kept),
            first.substr(0, first.size() - 32) + "f6532621685700b88aecbf202dc8f9d2");
  env_.SetCurrentDir("/" + std::string(300, 'd'));
  Open(1);
  EXPECT_EQ(store_.GetUserDir(), nullptr);
  EXPECT_STREQ(kept, "") << "an account that did not open leaves the field empty";
  env_.SetCurrentDir(cwd_.path().string());
  Open(1);
  EXPECT_EQ(store_.GetUserDir(), kept);
  EXPECT_EQ(std::string(kept), first);
}

TEST_F(AccountOpenTest, DirectoriesThatCannotBeMadeShowAsMissingFiles) {
  env_.fail_create_dir = true;
  EXPECT_FALSE(Open());
  ASSERT_NE(store_.GetUserDir(), nullptr);
  EXPECT_FALSE(fs::exists(store_.GetUserDir()));
  EXPECT_FALSE(store_.SaveMyInfo());
}

}  // namespace
}  // namespace vexa::store
