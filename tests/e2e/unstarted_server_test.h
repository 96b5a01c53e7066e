// A fixture for tests that start the server themselves, each with its own
// flags: a directory of its own, one user (ann) and the server's TLS files
// made, nothing started. The server is stopped at the end and its log shown
// when the test failed.
#ifndef VEXA_TESTS_E2E_UNSTARTED_SERVER_TEST_H_
#define VEXA_TESTS_E2E_UNSTARTED_SERVER_TEST_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>

#include "tests/e2e/server_process.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {

class UnstartedServerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kAnn = 1001;
  static constexpr char kPassword[] = "pw-ann";

  void SetUp() override {
    KillChildrenOnFatalSignal();  // no server left running if this process aborts
    dir_ = cwd_.path() / "server";
    std::filesystem::create_directory(dir_);
    server_ = std::make_unique<ServerProcess>(dir_);
    ASSERT_TRUE(server_->AddUser(kAnn, "ann", kPassword));
    ASSERT_TRUE(server_->InitTls());
  }

  void TearDown() override {
    if (server_->running()) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Log();
    }
    if (HasFailure()) std::cerr << "server log:\n" << server_->Log();
  }

  ScopedTempCwd cwd_;
  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_E2E_UNSTARTED_SERVER_TEST_H_
