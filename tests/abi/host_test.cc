// The shared library as a host uses it: linked by its import, entered through
// CreateVexaLogic, with the real transport library beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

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

  // No account is open: nothing may be written.
  ProfileInfo profile;
  std::memset(&profile, 0, sizeof(profile));
  profile.userId = 42;
  std::memcpy(profile.body, "me", 3);
  EXPECT_FALSE(store->SetMyInfo(&profile));
  EXPECT_EQ(store->GetMyInfo()->userId, 42u);
  EXPECT_FALSE(store->SaveMyInfo());
  store->SaveVersionInfo();
  EXPECT_FALSE(std::filesystem::exists("/myinfo.vx"));

  // Requests need a socket; there is none before Initialize.
  EXPECT_FALSE(client->Connect(0x7F000001, 1));
  EXPECT_FALSE(client->RequestAccountData());

  // The real transport hands out a socket.
  vexa::testing::NullSink sink;
  EXPECT_TRUE(client->Initialize(&sink));
  EXPECT_FALSE(client->Initialize(&sink));
}

}  // namespace
