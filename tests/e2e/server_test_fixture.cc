// The server end-to-end fixture.
#include "tests/e2e/server_test_fixture.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/server/postgres/pg_instance.h"
#include "tests/support/child_guard.h"

namespace vexa::testing {

bool OnPostgres() {
  const char* backend = std::getenv("VEXA_TEST_DATABASE");
  return backend != nullptr && std::string(backend) == "postgres";
}

void ServerEndToEndTest::SetUp() {
  // The server and the host programs go with this process, even if it aborts.
  KillChildrenOnFatalSignal();
  const std::filesystem::path dir = cwd_.path() / "server";
  std::filesystem::create_directory(dir);
  server_ = std::make_unique<ServerProcess>(dir);
  if (OnPostgres()) {
    const std::string conninfo = FreshDatabase();
    ASSERT_FALSE(conninfo.empty());
    server_->UseDatabase("postgres:" + conninfo);
    std::string out;
    std::string err;
    ASSERT_EQ(server_->Admin({"migrate"}, "", &out, &err), 0) << out << err;
  }
  ASSERT_TRUE(server_->AddUser(kAnn, "ann", PasswordOf(kAnn)));
  ASSERT_TRUE(server_->AddUser(kBob, "bob", PasswordOf(kBob)));
  ASSERT_TRUE(server_->AddUser(kCy, "cy", PasswordOf(kCy)));
  // TLS, as a desk runs it: the server's certificate from `tls init`, and the
  // hosts' transport trusting that authority alone.
  ASSERT_TRUE(server_->InitTls());
  server_->UseClientSettings();
  ASSERT_TRUE(server_->Start()) << server_->first_line() << "\n" << server_->Log();
}

void ServerEndToEndTest::TearDown() {
  if (server_->running()) {
    EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Log();
  }
  if (HasFailure()) std::cerr << "server log:\n" << server_->Log();
}

LibraryHost* ServerEndToEndTest::Connect() {
  LibraryHost* host = LibraryHost::Connect(server_->port());
  EXPECT_NE(host, nullptr);
  return host;
}

LibraryHost* ServerEndToEndTest::LogIn(uint32_t user) {
  LibraryHost* host = Connect();
  if (host == nullptr) return nullptr;
  EXPECT_TRUE(host->LogInAndWait(user, PasswordOf(user))) << "user " << user;
  return host;
}

void ServerEndToEndTest::MakeContacts(LibraryHost* asker, uint32_t asker_id, LibraryHost* target,
                                      uint32_t target_id) {
  const size_t requests = target->Count(HostEvent::kRequest);
  ASSERT_TRUE(asker->client()->AddContact(target_id));
  HostEvent request;
  ASSERT_TRUE(target->WaitForCount(HostEvent::kRequest, requests + 1, &request));
  ASSERT_EQ(request.id, asker_id);
  ASSERT_TRUE(target->client()->AnswerContactRequest(asker_id, true));
  ASSERT_TRUE(asker->WaitFor([&](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kUpdated && e.id == target_id) return true;
    }
    return false;
  }));
  ASSERT_TRUE(target->WaitFor([&](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kUpdated && e.id == asker_id) return true;
    }
    return false;
  }));
}

LibraryHost* ServerEndToEndTest::LogInFresh(uint32_t user) {
  // The library takes the current directory when the client is made and when
  // the login reply opens the account; both happen inside this scope.
  ScopedTempCwd elsewhere;
  return LogIn(user);
}

std::unique_ptr<ChildProcess> ServerEndToEndTest::StartChild(uint32_t user, bool accept) {
  auto child = std::make_unique<ChildProcess>();
  std::vector<std::string> argv = {VEXA_HOST_CHILD_BIN, std::to_string(server_->port()),
                                   std::to_string(user), PasswordOf(user)};
  if (accept) argv.push_back("accept");
  EXPECT_TRUE(child->Start(argv));
  EXPECT_TRUE(child->WaitForLine("ready")) << "user " << user;
  return child;
}

std::string ServerEndToEndTest::HistoryWith(LibraryHost* host, uint32_t peer,
                                            const std::string& needle) {
  // The entry is written right after the host hears of the message.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const char* path = host->store()->GetChatLogPath(peer);
    if (path != nullptr) {
      text = ReadBytes(path);
      if (text.find(needle) != std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

}  // namespace vexa::testing
