// A store in a fresh current directory, over a FaultEnv, with builders for the
// records and the files of an account.
#ifndef VEXA_TESTS_STORE_STORE_FIXTURE_H_
#define VEXA_TESTS_STORE_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/logic_manager.h"
#include "tests/support/civil_seconds.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"

namespace vexa::store {

namespace fs = std::filesystem;
using vexa::testing::ReadBytes;
using vexa::testing::WriteBytes;

// The raw bytes of a record, as a file holds it.
template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof(T));
}

template <typename T>
std::string Bytes(const std::vector<T>& records) {
  std::string out;
  for (const T& r : records) out += Bytes(r);
  return out;
}

// Puts src into a field of n bytes, zero-filled after it; a text of n bytes
// fills the field without a terminator.
inline void SetText(char* dst, size_t n, const char* src) {
  std::memset(dst, 0, n);
  std::memcpy(dst, src, std::min(n, std::strlen(src)));
}

// A server record; the bytes that are not set are filled with 0xEE, so a
// copy that drops or zeroes any byte shows.
inline UserRecord MakeUser(uint32_t id, uint32_t server_value = 0, int32_t group = 0,
                           const char* remark = "") {
  UserRecord r;
  std::memset(&r, 0xEE, sizeof(r));
  r.serverValue1 = server_value;
  r.serverValue2 = ~server_value;
  SetText(r.remark, sizeof(r.remark), remark);
  r.groupId = group;
  r.profile.userId = id;
  std::snprintf(r.profile.body, sizeof(r.profile.body), "user%u", id);
  return r;
}

inline UserInfo MakeUserInfo(uint32_t id, uint32_t server_value = 0, uint8_t extra = 0) {
  UserInfo info;
  info.record = MakeUser(id, server_value);
  std::memset(info.extra, extra, sizeof(info.extra));
  return info;
}

inline SubGroupInfo MakeGroup(int32_t id, const char* name) {
  SubGroupInfo g;
  std::memset(&g, 0, sizeof(g));
  g.groupId = id;
  SetText(g.name, sizeof(g.name), name);
  return g;
}

inline GameMate MakeMate(uint32_t id, int64_t added, uint32_t value = 0) {
  GameMate m;
  std::memset(&m, 0, sizeof(m));
  m.userId = id;
  std::snprintf(m.text1, sizeof(m.text1), "mate%u", id);
  std::snprintf(m.text2, sizeof(m.text2), "room%u", id);
  m.value = value;
  m.addedTime = added;
  return m;
}

inline ProfileInfo MakeProfile(uint32_t id, const char* name) {
  ProfileInfo p;
  std::memset(&p, 0, sizeof(p));
  p.userId = id;
  SetText(p.body, sizeof(p.body), name);
  return p;
}

inline VersionInfo MakeVersion(uint32_t user, uint32_t data_version, uint32_t v1 = 0,
                               uint32_t v2 = 0) {
  return VersionInfo{0, user, data_version, v1, v2};
}

// 2010-06-22 09:05:03 and friends, in seconds since 1970 UTC.
using vexa::testing::UtcSeconds;

class StoreTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kAccount = 1;
  static constexpr uint32_t kDataVersion = 7;

  // Opens kAccount (or another) and returns the result.
  bool Open(uint32_t account = kAccount, uint32_t data_version = kDataVersion) {
    const VersionInfo v = MakeVersion(account, data_version);
    return store_.OpenUserData(&v);
  }

  // The account's directory, made by opening it once; the files are then
  // written by the test and the account is opened again.
  fs::path UserDir(uint32_t account = kAccount) {
    if (store_.GetUserDir() == nullptr) Open(account);
    return fs::path(store_.GetUserDir());
  }
  fs::path File(const char* name) { return UserDir() / name; }

  // Writes the three files whose presence makes an open complete.
  void WriteCompleteAccount(const std::vector<UserInfo>& users = {},
                            const std::vector<SubGroupInfo>& groups = {}) {
    WriteBytes(File("myinfo.vx"), Bytes(MakeProfile(kAccount, "me")));
    WriteBytes(File("userinfo.vx"), Bytes(users));
    WriteBytes(File("subgroupinfo.vx"), Bytes(groups));
  }

  std::vector<uint32_t> UserIds() {
    std::vector<uint32_t> ids(store_.EnumUserIds(nullptr));
    EXPECT_EQ(store_.EnumUserIds(ids.data()), ids.size());
    return ids;
  }
  std::vector<int32_t> GroupIds() {
    std::vector<SubGroupInfo> groups(store_.EnumSubGroups(nullptr));
    EXPECT_EQ(store_.EnumSubGroups(groups.data()), groups.size());
    std::vector<int32_t> ids;
    for (const auto& g : groups) ids.push_back(g.groupId);
    return ids;
  }
  std::vector<uint32_t> MateIds() {
    std::vector<uint32_t> ids(store_.EnumGameMateIds(nullptr));
    EXPECT_EQ(store_.EnumGameMateIds(ids.data()), ids.size());
    return ids;
  }

  vexa::testing::ScopedTempCwd cwd_;
  vexa::testing::FaultEnv env_;
  VexaLogicManager store_{&env_};
};

}  // namespace vexa::store

#endif  // VEXA_TESTS_STORE_STORE_FIXTURE_H_
