// What the PostgreSQL tests share: a connection that fails the test when it
// cannot be opened, and a fixture holding a fresh database of the shared
// private instance with a connection to it.
#ifndef VEXA_TESTS_SERVER_POSTGRES_PG_TEST_DATABASE_H_
#define VEXA_TESTS_SERVER_POSTGRES_PG_TEST_DATABASE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/storage/postgres/pg_connection.h"
#include "tests/server/postgres/pg_instance.h"

namespace vexa::testing {

inline std::unique_ptr<server::pg::PgConnection> ConnectOrFail(const std::string& conninfo) {
  server::pg::PgError error;
  auto conn = server::pg::PgConnection::Open(conninfo, &error);
  EXPECT_TRUE(conn) << error.message;
  return conn;
}

class FreshDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = FreshDatabase();
    ASSERT_FALSE(conninfo_.empty());
    conn_ = ConnectOrFail(conninfo_);
    ASSERT_TRUE(conn_);
  }
  // Runs the test's own SQL, failing the test if it fails.
  void Script(const std::string& sql) {
    server::pg::PgError e = conn_->ExecScript(sql);
    ASSERT_TRUE(e.ok()) << sql << ": " << e.message;
  }
  std::string conninfo_;
  std::unique_ptr<server::pg::PgConnection> conn_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SERVER_POSTGRES_PG_TEST_DATABASE_H_
