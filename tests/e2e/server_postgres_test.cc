// The server on PostgreSQL while PostgreSQL goes away: what the server acted
// on before survives a crash of the database (pg_ctl -m immediate); while it
// is away, work that needs storage is refused with its own answer and chat
// between online users goes on; once it is back the server connects again by
// itself. Runs with VEXA_TEST_DATABASE=postgres (see server_test_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test_fixture.h"
#include "tests/server/postgres/pg_instance.h"
#include "vexa/codes.h"

namespace vexa::testing {
namespace {

// Logs `user` in on a new host; the login status the server gave (Accepted
// once the account data is ready), or -1 when no answer came.
int LoginStatus(LibraryHost* host, uint32_t user, const std::string& password) {
  if (host == nullptr || !host->Login(user, password)) return -1;
  int status = -1;
  host->WaitFor([&](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kReady) status = VexaLoginStatus::Accepted;
      if (e.kind == HostEvent::kChatEvent && e.value > VexaChatEvent::LoginRefused &&
          e.value <= VexaChatEvent::LoginUnavailable) {
        status = static_cast<int>(e.value - VexaChatEvent::LoginRefused);
      }
    }
    return status >= 0;
  });
  return status;
}

TEST_F(ServerEndToEndTest, WhilePostgresIsAwayStorageIsRefusedChatGoesOnAndTheServerComesBack) {
  if (!OnPostgres()) GTEST_SKIP() << "a test of the PostgreSQL backend";
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);
  {
    std::unique_ptr<ChildProcess> cy = StartChild(kCy, /*accept=*/true);
    ASSERT_TRUE(ann->client()->AddContact(kCy));
    ASSERT_TRUE(cy->WaitForLine("updated 1001"));
    cy->Stop(SIGKILL);
  }
  // Acted on (told "queued"), so durable: it must outlive the crash below.
  ASSERT_TRUE(ann->Say(kCy, "stored before the crash"));
  HostEvent event;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChatEvent, 1, &event));
  ASSERT_EQ(event.value, static_cast<uint32_t>(VexaChatEvent::Queued));

  PgInstance* pg = SharedPgInstance();
  ASSERT_NE(pg, nullptr);
  ASSERT_TRUE(pg->Halt(/*immediate=*/true));

  // Live chat does not touch storage.
  ASSERT_TRUE(ann->Say(kBob, "while the database is away"));
  HostEvent chat;
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 1, &chat));
  EXPECT_NE(chat.bytes.find("while the database is away"), std::string::npos);
  // A message for an offline user cannot be stored, and the sender is told.
  ASSERT_TRUE(ann->Say(kCy, "not stored"));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChatEvent, 2, &event, std::chrono::seconds(30)));
  EXPECT_EQ(event.value, static_cast<uint32_t>(VexaChatEvent::NotStored));
  EXPECT_EQ(event.id, kCy);
  // A login cannot read the account.
  EXPECT_EQ(LoginStatus(Connect(), kCy, PasswordOf(kCy)), VexaLoginStatus::Unavailable);

  ASSERT_TRUE(pg->Resume());
  // The server connects again by itself, within its backoff (at most 5 s
  // between attempts); bounded here with room for a loaded machine.
  LibraryHost* cy = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cy == nullptr && std::chrono::steady_clock::now() < deadline) {
    LibraryHost* host = Connect();
    const int status = LoginStatus(host, kCy, PasswordOf(kCy));
    if (status == VexaLoginStatus::Accepted) {
      cy = host;
    } else {
      ASSERT_EQ(status, VexaLoginStatus::Unavailable);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  ASSERT_NE(cy, nullptr) << "the server never reached PostgreSQL again";
  ASSERT_TRUE(cy->WaitForCount(HostEvent::kChat, 1, &chat)) << "the message stored before";
  EXPECT_NE(chat.bytes.find("stored before the crash"), std::string::npos);
  EXPECT_TRUE(cy->NoMore(HostEvent::kChat)) << "the refused one was not stored after all";
  // And storage works again for everyone.
  ASSERT_TRUE(ann->client()->CreateSubGroup("after"));
  EXPECT_TRUE(ann->WaitForCount(HostEvent::kGroupAdded, 1));
}

}  // namespace
}  // namespace vexa::testing
