// The shared library as a host uses it: linked by its import, entered through
// CreateVexaLogic, with the real transport library beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/null_sink.h"
#include "tests/support/temp_dir.h"
#include "vexa/vexa.h"

namespace {

// The client lives until the process ends, as in a host; holding it here keeps
// it reachable for the leak checker.
IVexaClient* g_client = nullptr;

TEST(HostTest, CreateHandsOutAClientWithItsStore) {
  vexa::testing::ScopedTempCwd cwd;
  CreateVexaLogicFn create = &CreateVexaLogic;
  IVexaClient* client = g_client = create();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "Vexa"));

  IVexaLogicManager* store = client->GetLogicManager();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(client->GetLogicManager(), store);
  EXPECT_EQ(store->GetUserDir(), nullptr);

  // Host data round-trips and touches no file.
  HostData data;
  for (size_t i = 0; i < sizeof(data.bytes); ++i) data.bytes[i] = static_cast<uint8_t>(i + 1);
  store->SetHostData(&data);
  EXPECT_EQ(std::memcmp(store->GetHostData(), &data, sizeof(data)), 0);
  const HostData* first = store->GetHostData();
  EXPECT_EQ(store->GetHostData(), first);

  // No account is open: the saves are refused, and the library writes
  // nothing below the current directory but the data directory it made.
  ProfileInfo profile;
  std::memset(&profile, 0, sizeof(profile));
  profile.userId = 42;
  std::memcpy(profile.body, "me", 3);
  EXPECT_FALSE(store->SetMyInfo(&profile));
  EXPECT_EQ(store->GetMyInfo()->userId, 42u);
  EXPECT_FALSE(store->SaveMyInfo());
  store->SaveVersionInfo();
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cwd.path())) {
    written.push_back(std::filesystem::relative(entry.path(), cwd.path()).generic_string());
  }
  EXPECT_EQ(written, std::vector<std::string>{"Vexa"});

  // Requests need a socket; there is none before Initialize.
  EXPECT_FALSE(client->Connect(0x7F000001, 1));
  EXPECT_FALSE(client->RequestAccountData());

  // The real transport hands out a socket.
  vexa::testing::NullSink sink;
  EXPECT_TRUE(client->Initialize(&sink));
  EXPECT_FALSE(client->Initialize(&sink));

  // A second login whose user directory cannot be named (the current
  // directory is too long for it) opens no account: its saves are refused,
  // rather than landing in the first account's directory or under a path cut
  // to fit, and the first account's files stay as they were.
  const VersionInfo first_login = {0, 1, 1, 0, 0};
  EXPECT_FALSE(store->OpenUserData(&first_login));  // nothing on disk yet
  ASSERT_NE(store->GetUserDir(), nullptr);
  const std::filesystem::path first_dir = store->GetUserDir();
  EXPECT_TRUE(store->SetMyInfo(&profile));
  const std::filesystem::path first_profile = first_dir / "myinfo.vx";
  const std::string saved = vexa::testing::ReadBytes(first_profile);
  ASSERT_EQ(saved.size(), sizeof(ProfileInfo));

  // "<current directory>/Vexa/<32 digits>" then needs 260 bytes or more.
  const size_t cwd_length = std::filesystem::current_path().string().size();
  ASSERT_LT(cwd_length, 200u);
  const std::filesystem::path deep = cwd.path() / std::string(230 - cwd_length, 'd');
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  std::filesystem::current_path(deep);
  const VersionInfo second_login = {0, 2, 1, 0, 0};
  EXPECT_FALSE(store->OpenUserData(&second_login));
  EXPECT_EQ(store->GetUserDir(), nullptr);
  profile.userId = 43;
  EXPECT_FALSE(store->SetMyInfo(&profile));
  EXPECT_FALSE(store->SaveMyInfo());
  EXPECT_EQ(vexa::testing::ReadBytes(first_profile), saved);
  std::vector<std::string> in_deep;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(deep)) {
    in_deep.push_back(std::filesystem::relative(entry.path(), deep).generic_string());
  }
  EXPECT_TRUE(in_deep.empty()) << in_deep.front();
  std::filesystem::current_path(cwd.path());
}

}  // namespace
