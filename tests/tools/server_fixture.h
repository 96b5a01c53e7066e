// What the tests of vexa against the real server share: the server on a free
// loopback port with a fresh database and three users, vexa --json hosts
// started as their own processes (through tools/drive, as the demo starts
// them), and waits that fail the test with what was awaited.
#ifndef VEXA_TESTS_TOOLS_SERVER_FIXTURE_H_
#define VEXA_TESTS_TOOLS_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/drive/host_process.h"
#include "tools/drive/process.h"
#include "tools/drive/server.h"

namespace vexa::cli::testing {

using drive::HostProcess;
using drive::Json;

struct TestUser {
  uint32_t id;
  const char* name;  // UTF-8
  const char* password;
};
// 张三, 李四, 王五.
extern const TestUser kZhang, kLi, kWang;

// A wait long enough for a loaded machine, short enough to end a stuck test.
constexpr double kWait = 30;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A vexa --json host for the user, with its data directory named after the
  // user and `tag` (a second machine of the same user gets another tag).
  // command: the program; vexa by default.
  std::unique_ptr<HostProcess> StartHost(const TestUser& user, const std::string& tag = "",
                                         std::vector<std::string> command = {});
  std::unique_ptr<HostProcess> StartHost(drive::HostOptions options);
  // StartHost, then waits for the account to be ready.
  std::unique_ptr<HostProcess> LogIn(const TestUser& user, const std::string& tag = "");
  // Makes the two users contacts (one asks, the other accepts).
  void MakeContacts(HostProcess& asking, HostProcess& answering);

  // The result of a command; a failure of the test when none comes.
  Json Run(HostProcess& host, const std::string& line);
  // Run, expecting the command to succeed (or to fail, with `says` in its text).
  Json Ok(HostProcess& host, const std::string& line);
  Json Refused(HostProcess& host, const std::string& line, const std::string& says);
  // The next event of that name for which `also` holds.
  Json Event(HostProcess& host, const std::string& name,
             const std::function<bool(const Json&)>& also = nullptr);

  // The `history` command's entries with `peer` as (name, message), once
  // there are `count` of them (a received message is logged after its host
  // has heard of it), or as they are when the wait ends. A failure of the
  // test when the command fails or names no file.
  using HistoryEntries = std::vector<std::pair<std::string, std::string>>;
  HistoryEntries History(HostProcess& host, const std::string& peer, size_t count);

  std::string DataDir(const TestUser& user, const std::string& tag = "") const;
  std::string ServerLog() const;

  std::unique_ptr<drive::TempDir> dir_;
  std::unique_ptr<drive::Server> server_;
};

}  // namespace vexa::cli::testing

#endif  // VEXA_TESTS_TOOLS_SERVER_FIXTURE_H_
