// Fuzzes the five files of an account: writes the input as version, own
// profile, contacts, groups and playmates, opens the account, uses it, saves
// everything and opens it again in a second store, which must see the same
// tables.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "port/env.h"
#include "store/logic_manager.h"

namespace {

using vexa::store::VexaLogicManager;

// The real file system below a scratch directory of the fuzzer's own (the
// store's "current directory", so the process never changes its own: the
// fuzzer's logs, corpus and artifacts stay where it was started, also in
// -jobs runs), with a clock taken from the input and saves without the flush
// to stable storage, which only costs time here.
class FuzzEnv final : public vexa::port::EnvWrapper {
 public:
  FuzzEnv() : EnvWrapper(vexa::port::Env::Default()) {}
  int64_t now = 0;
  std::string dir;
  bool GetCurrentDir(std::string* path) override {
    *path = dir;
    return true;
  }
  // The store's constructor makes its data directory by a relative name.
  bool CreateDir(const std::string& path) override {
    return target()->CreateDir(!path.empty() && path[0] == '/' ? path : dir + "/" + path);
  }
  int64_t UtcNowSeconds() override { return now; }
  bool WriteFileViaTemp(const std::string& p, const void* d, size_t n, bool) override {
    return target()->WriteFileViaTemp(p, d, n, false);
  }
  bool SyncDirectory(const std::string&) override { return true; }
};

// Takes bytes from the front of the input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  template <typename T>
  T Take() {
    T value{};
    const size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
    std::memcpy(&value, p_, n);
    p_ += n;
    left_ -= n;
    return value;
  }
  std::string TakeBytes(size_t n) {
    if (n > left_) n = left_;
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The tables of a store as bytes, for comparing two stores.
std::string Snapshot(VexaLogicManager& store) {
  std::string out;
  std::vector<uint32_t> ids(store.EnumUserIds(nullptr));
  FUZZ_CHECK(store.EnumUserIds(ids.data()) == ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) FUZZ_CHECK(ids[i - 1] < ids[i]);
    const UserInfo* info = store.FindUserInfo(ids[i]);
    FUZZ_CHECK(info != nullptr && info->record.profile.userId == ids[i]);
    out.append(reinterpret_cast<const char*>(info), sizeof(*info));
  }
  std::vector<SubGroupInfo> groups(store.EnumSubGroups(nullptr));
  FUZZ_CHECK(store.EnumSubGroups(groups.data()) == groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) FUZZ_CHECK(groups[i - 1].groupId < groups[i].groupId);
    FUZZ_CHECK(store.FindSubGroup(groups[i].groupId) != nullptr);
    out.append(reinterpret_cast<const char*>(&groups[i]), sizeof(groups[i]));
  }
  std::vector<uint32_t> mates(store.EnumGameMateIds(nullptr));
  FUZZ_CHECK(store.EnumGameMateIds(mates.data()) == mates.size());
  for (uint32_t id : mates) {
    const GameMate* mate = store.FindGameMate(id);
    FUZZ_CHECK(mate != nullptr && mate->userId == id);
    out.append(reinterpret_cast<const char*>(mate), sizeof(*mate));
  }
  out.append(reinterpret_cast<const char*>(store.GetMyInfo()), sizeof(ProfileInfo));
  out.append(reinterpret_cast<const char*>(store.GetVersionInfo()), sizeof(VersionInfo));
  return out;
}

const char* const kFiles[] = {"version.vx", "myinfo.vx", "userinfo.vx", "subgroupinfo.vx",
                              "gamemate.vx"};

}  // namespace

char g_work_dir[] = "/tmp/vexa-store-fuzz-XXXXXX";
FuzzEnv* g_env;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(mkdtemp(g_work_dir) != nullptr);
  atexit([] { nftw(g_work_dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); });
  g_env = new FuzzEnv;
  g_env->dir = g_work_dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEnv& env = *g_env;
  Input in(data, size);
  env.now = in.Take<int64_t>();
  VersionInfo received;
  std::memset(&received, 0, sizeof(received));
  received.userId = 1;
  received.dataVersion = in.Take<uint8_t>();
  uint16_t lengths[5];
  for (uint16_t& n : lengths) n = in.Take<uint16_t>();

  VexaLogicManager store(&env);
  store.MakeUserDir(received.userId);
  const std::string dir = store.GetUserDir();
  for (int i = 0; i < 5; ++i) {
    const std::string path = dir + "/" + kFiles[i];
    // A length of 0xFFFF leaves the file out.
    ::unlink(path.c_str());
    if (lengths[i] != 0xFFFF) WriteFile(path, in.TakeBytes(lengths[i]));
  }
  const bool complete = store.OpenUserData(&received);
  Snapshot(store);  // checks the loaded tables

  // Use what was loaded: every stored group name is found, a remark and a
  // history entry take texts from the input.
  std::vector<SubGroupInfo> groups(store.EnumSubGroups(nullptr));
  store.EnumSubGroups(groups.data());
  for (const SubGroupInfo& g : groups) {
    const std::string name(g.name, strnlen(g.name, sizeof(g.name)));
    FUZZ_CHECK(store.SubGroupNameExists(name.c_str()));
  }
  const std::string text = in.TakeBytes(in.Take<uint8_t>());
  std::vector<uint32_t> ids(store.EnumUserIds(nullptr));
  store.EnumUserIds(ids.data());
  if (!ids.empty()) {
    store.SetUserRemark(ids.front(), text.c_str());
    FUZZ_CHECK(strnlen(store.FindUserInfo(ids.front())->record.remark, 32) < 32);
    const ProfileInfo* profile = store.FindUserProfile(ids.back());
    const std::string name(profile->body, strnlen(profile->body, sizeof(profile->body)));
    store.AppendChatLog(ids.back(), name.c_str(), text.c_str());
    const char* log = store.GetChatLogPath(ids.back());
    FUZZ_CHECK(log != nullptr);
    ::unlink(log);
  }
  // Not a default group: the reload below would give it its own name back.
  for (const SubGroupInfo& g : groups) {
    if (g.groupId != kVexaGroupFriends && g.groupId != kVexaGroupOnlineAdmins &&
        g.groupId != kVexaGroupRecentPlaymates) {
      store.RenameSubGroup(g.groupId, text.c_str());
      break;
    }
  }

  // Everything saved opens again as the same store.
  FUZZ_CHECK(store.SaveUserInfos());
  FUZZ_CHECK(store.SaveSubGroups());
  FUZZ_CHECK(store.SaveMyInfo());
  store.SaveVersionInfo();
  store.SaveGameMates();
  const std::string saved = Snapshot(store);

  VexaLogicManager again(&env);
  const bool reopened = again.OpenUserData(&received);
  FUZZ_CHECK(reopened);
  const std::string reloaded = Snapshot(again);
  if (complete) {
    FUZZ_CHECK(reloaded == saved);
  } else {
    // A load that stopped early left tables empty; the saved files hold those
    // empty tables, and the reload adds the default groups to them.
    FUZZ_CHECK(again.EnumUserIds(nullptr) == store.EnumUserIds(nullptr));
    FUZZ_CHECK(again.EnumGameMateIds(nullptr) == store.EnumGameMateIds(nullptr));
  }
  return 0;
}
