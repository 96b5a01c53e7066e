// The fixture of the server's end-to-end tests: a scratch directory made the
// current one (the library keeps its files there), the server as its own
// process with a fresh database, three users and a certificate of its own
// local authority, and hosts of the shipped library, trusting that authority,
// logged in to it over TLS.
#ifndef VEXA_TESTS_E2E_SERVER_TEST_FIXTURE_H_
#define VEXA_TESTS_E2E_SERVER_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/library_host.h"
#include "tests/e2e/server_process.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {

inline constexpr uint32_t kAnn = 1001;
inline constexpr uint32_t kBob = 1002;
inline constexpr uint32_t kCy = 1003;

// VEXA_TEST_DATABASE=postgres in the environment: the server's database is a
// fresh one on a private PostgreSQL of the test program's own (made by
// `vexa-server migrate`), rather than an SQLite file in the test's directory.
bool OnPostgres();

class ServerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::string PasswordOf(uint32_t user) { return "pw-" + std::to_string(user); }
  // A new host connected to the server (not logged in).
  LibraryHost* Connect();
  // A new host, logged in, its account data ready.
  LibraryHost* LogIn(uint32_t user);
  // `asker` asks `target` to become a contact and `target` accepts; returns
  // once both sides have the other's record.
  void MakeContacts(LibraryHost* asker, uint32_t asker_id, LibraryHost* target, uint32_t target_id);
  // What the server keeps for `user`: a host that logs in from a machine
  // with no files of its own (a scratch directory) and fetches the account
  // data. It takes over the user's session.
  LibraryHost* LogInFresh(uint32_t user);
  // The user as a host process of its own (see host_child.cc), once ready.
  // With `accept` it accepts every contact request.
  std::unique_ptr<ChildProcess> StartChild(uint32_t user, bool accept = false);
  // The text of a host's history file for `peer` once it holds `needle`.
  std::string HistoryWith(LibraryHost* host, uint32_t peer, const std::string& needle);

  ScopedTempCwd cwd_;  // first in, last out: the server's files live in it
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_E2E_SERVER_TEST_FIXTURE_H_
