// The storage contract suite: every test in storage_contract_test.cc runs on
// each backend a test program instantiates it with. A backend is a name and a
// factory that opens a new, empty storage for one test; each program lists
// its own (SQLite in server_test, PostgreSQL in the PostgreSQL tests), e.g.
//
//   INSTANTIATE_TEST_SUITE_P(
//       Sqlite, StorageContractTest,
//       ::testing::Values(StorageBackend{"sqlite", [] { return OpenSqliteStorage(":memory:"); }}),
//       StorageBackendName);
//
// A new contract test is a TEST_P(StorageContractTest, ...) in that file,
// written against Storage& alone.
#ifndef VEXA_TESTS_SERVER_STORAGE_CONTRACT_H_
#define VEXA_TESTS_SERVER_STORAGE_CONTRACT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "server/storage/storage.h"

namespace vexa::server::testing {

struct StorageBackend {
  const char* name;  // letters and digits: it names the tests
  // A new, empty storage of its own, or null after failing the test.
  std::function<std::unique_ptr<Storage>()> open;
};

inline void PrintTo(const StorageBackend& backend, std::ostream* os) {
  *os << backend.name;
}

inline std::string StorageBackendName(const ::testing::TestParamInfo<StorageBackend>& info) {
  return info.param.name;
}

// A password record whose bytes all derive from `tag`.
inline PasswordRecord TestPassword(uint8_t tag) {
  PasswordRecord record;
  record.iterations = 7;
  record.salt.fill(tag);
  record.hash.fill(static_cast<uint8_t>(tag + 1));
  return record;
}

inline ContactHead TestHead(uint32_t since, const std::string& remark, int32_t group) {
  ContactHead head;
  head.since = since;
  head.remark = remark;
  head.group = group;
  return head;
}

// Opens the backend's storage with users 1, 2 and 3 ("user1" ...), each with
// TestPassword(1).
class StorageContractTest : public ::testing::TestWithParam<StorageBackend> {
 protected:
  void SetUp() override;
  std::unique_ptr<Storage> s_;
};

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_STORAGE_CONTRACT_H_
