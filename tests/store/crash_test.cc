// A process killed in the middle of its saves: every account file must then be
// a whole version that some save wrote, never a torn mix or a cut-off file.
// Natively the child is forked and killed with SIGKILL; the Windows build
// starts this program again as the child (its own main, below) and ends it
// with TerminateProcess.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/store/store_fixture.h"
#ifndef _WIN32
#include "tests/support/child_guard.h"
#endif

namespace vexa::store {
namespace {

// Size is the first thing the checks below test: a table file that is not count times record size
// long is rejected before its bytes are compared, so these counts must match what SaveGeneration
// writes.
constexpr uint32_t kContacts = 2000;
constexpr int32_t kGroups = 100;
constexpr uint32_t kMates = 200;
// The clock stands still at this moment for the parent and its children alike. Playmates therefore
// get one known addedTime, which GameMateGeneration rebuilds, and they stay in the current month,
// so a load keeps them.
const int64_t kClock = UtcSeconds(2021, 3, 10);
constexpr uint32_t kAccount = 1;
constexpr uint32_t kDataVersion = 7;

// Carries the generation in records checked through a text field. The readers parse the digits
// after the three-letter prefix: 1000007 becomes "gen1000007" and substr(3) gives 1000007 back.
std::string GenerationText(uint32_t generation) {
  return "gen" + std::to_string(generation);
}

// Writes generation g of every file. The counts stay fixed; every record
// carries g, so a file that mixes two saves or lost its end shows.
void SaveGeneration(VexaLogicManager& store, uint32_t g) {
  // The files are saved one after another, contacts first and version last, so a kill can leave
  // them at different generations. That is allowed; mixing generations inside one file is not.
  for (uint32_t id = 1; id <= kContacts; ++id) store.UpdateUserInfo(MakeUser(id, g));
  store.SaveUserInfos();
  for (int32_t id = 1; id <= kGroups; ++id) {
    store.AddSubGroup(MakeGroup(id, GenerationText(g).c_str()));
  }
  store.SaveSubGroups();
  for (uint32_t id = 1; id <= kMates; ++id) {
    // AddGameMate leaves a known id unchanged and saves after adding a new one, so the value is
    // set through the pointer and an add happens just for an absent id. Generation 0 creates the
    // 200 entries; were a child to add them again, a kill could leave a shorter file that fails
    // the size check.
    if (store.FindGameMate(id) == nullptr) store.AddGameMate(id, "", "", g);
    store.FindGameMate(id)->value = g;
  }
  store.SaveGameMates();
  *store.GetMyInfo() = MakeProfile(kAccount, GenerationText(g).c_str());
  store.SaveMyInfo();
  *store.GetVersionInfo() = MakeVersion(kAccount, kDataVersion, g, ~g);
  store.SaveVersionInfo();
}

// The generation a whole file belongs to, or nothing when it is no whole
// version.
std::optional<uint32_t> UserInfoGeneration(const std::string& bytes) {
  // Passing this test also guarantees that the copy of the first record below stays inside the
  // bytes.
  if (bytes.size() != kContacts * sizeof(UserInfo)) return std::nullopt;
  UserInfo first;
  std::memcpy(&first, bytes.data(), sizeof(first));
  // The first record names the generation and the whole file is then rebuilt from it. If contact 1
  // carries 1000005 and contact 900 still carries 1000004, the comparison fails.
  const uint32_t g = first.record.serverValue1;
  std::vector<UserInfo> expected;
  for (uint32_t id = 1; id <= kContacts; ++id) expected.push_back(UserInfo{MakeUser(id, g), {}});
  if (bytes != Bytes(expected)) return std::nullopt;
  return g;
}

std::optional<uint32_t> SubGroupGeneration(const std::string& bytes) {
  // The 100 numbered groups plus the three default ones, 103 records. Signed id order puts group 0
  // first and the two 0x6FFFFFFx groups last, so the second record is the first to carry a
  // generation.
  if (bytes.size() != (kGroups + 3) * sizeof(SubGroupInfo)) return std::nullopt;
  SubGroupInfo first;
  std::memcpy(&first, bytes.data() + sizeof(SubGroupInfo), sizeof(first));  // after group 0
  // The length bounds the read to the field even if no zero byte is in it; c_str() then cuts the
  // text at the first zero.
  const std::string text = std::string(first.name, sizeof(first.name)).c_str();
  if (text.rfind("gen", 0) != 0) return std::nullopt;
  const uint32_t g = static_cast<uint32_t>(std::stoul(text.substr(3)));
  // The default groups carry no generation, so they are compared with fixed name bytes.
  std::vector<SubGroupInfo> expected{MakeGroup(0, "\xBA\xC3\xD3\xD1")};
  for (int32_t id = 1; id <= kGroups; ++id) expected.push_back(MakeGroup(id, text.c_str()));
  expected.push_back(MakeGroup(0x6FFFFFF0, "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1"));
  expected.push_back(MakeGroup(0x6FFFFFFF, "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9"));
  if (bytes != Bytes(expected)) return std::nullopt;
  return g;
}

std::optional<uint32_t> GameMateGeneration(const std::string& bytes) {
  if (bytes.size() != kMates * sizeof(GameMate)) return std::nullopt;
  GameMate first;
  std::memcpy(&first, bytes.data(), sizeof(first));
  std::vector<GameMate> expected;
  for (uint32_t id = 1; id <= kMates; ++id) {
    GameMate m;
    // Clears the text fields and any padding too, because the comparison below covers the record's
    // raw bytes.
    std::memset(&m, 0, sizeof(m));
    m.userId = id;
    m.value = first.value;
    m.addedTime = kClock;
    expected.push_back(m);
  }
  if (bytes != Bytes(expected)) return std::nullopt;
  return first.value;
}

std::optional<uint32_t> MyInfoGeneration(const std::string& bytes) {
  if (bytes.size() != sizeof(ProfileInfo)) return std::nullopt;
  ProfileInfo p;
  std::memcpy(&p, bytes.data(), sizeof(p));
  const std::string text = std::string(p.body, sizeof(p.body)).c_str();
  if (text.rfind("gen", 0) != 0) return std::nullopt;
  const uint32_t g = static_cast<uint32_t>(std::stoul(text.substr(3)));
  // The text came from the file itself, so rebuilding the profile from it checks the remaining
  // bytes: the account id and whatever follows the text.
  if (bytes != Bytes(MakeProfile(kAccount, text.c_str()))) return std::nullopt;
  return g;
}

std::optional<uint32_t> VersionGeneration(const std::string& bytes) {
  if (bytes.size() != sizeof(VersionInfo)) return std::nullopt;
  VersionInfo v;
  std::memcpy(&v, bytes.data(), sizeof(v));
  // SaveGeneration stores g together with its complement, so values from two saves cannot pair up:
  // 5 belongs with 0xFFFFFFFA, while 6 needs 0xFFFFFFF9.
  if (bytes != Bytes(MakeVersion(kAccount, kDataVersion, v.serverValue1, ~v.serverValue1))) {
    return std::nullopt;
  }
  return v.serverValue1;
}

// The child's work: opens the account in the current directory, says so,
// then saves generation after generation from `base` on until it is killed.
// 2 when the account does not open; 0 if it ever ran out of generations.
template <typename Started>
int SaveUntilKilled(uint32_t base, Started started) {
  vexa::testing::FaultEnv env;
  env.SetUtcNow(kClock);
  VexaLogicManager store(&env);
  const VersionInfo v = MakeVersion(kAccount, kDataVersion);
  if (!store.OpenUserData(&v)) return 2;
  started();
  for (uint32_t g = base; g < base + 100000; ++g) SaveGeneration(store, g);
  return 0;
}

// How long a child may take to start and open the account, on a loaded
// machine or under Wine.
constexpr int kStartLimitMs = 60000;

#ifdef _WIN32

constexpr char kChildFlag[] = "--save-until-killed";
constexpr UINT kKilledCode = 0xDEAD;

// A child saving in this directory, started by running this program again;
// terminated and waited for when the test returns early, too.
class SaveChild {
 public:
  SaveChild() = default;
  SaveChild(const SaveChild&) = delete;
  SaveChild& operator=(const SaveChild&) = delete;
  ~SaveChild() {
    if (process_ != nullptr) {
      TerminateProcess(process_, kKilledCode);
      WaitForSingleObject(process_, kStartLimitMs);
      CloseHandle(process_);
    }
    if (started_ != nullptr) CloseHandle(started_);
  }

  // Returns once the child has opened the account and begins to save; false
  // when it did not start or ended first.
  bool Start(uint32_t base) {
    const std::string event_name = "vexa-store-crash-test-" +
                                   std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(base);
    started_ = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
    if (started_ == nullptr) return false;
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    std::string command = std::string("\"") + self + "\" " + kChildFlag + " " +
                          std::to_string(base) + " " + event_name;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    const HANDLE either[] = {started_, process_};
    return WaitForMultipleObjects(2, either, FALSE, kStartLimitMs) == WAIT_OBJECT_0;
  }

  void Kill() { TerminateProcess(process_, kKilledCode); }

  // True when the child ended by Kill, not by itself.
  bool EndedByKill() {
    if (WaitForSingleObject(process_, kStartLimitMs) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    const bool known = GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return known && code == kKilledCode;
  }

 private:
  HANDLE started_ = nullptr;
  HANDLE process_ = nullptr;
};

#else

// A forked child saving in this directory; killed and reaped when the test
// returns early, too.
class SaveChild {
 public:
  SaveChild() = default;
  SaveChild(const SaveChild&) = delete;
  SaveChild& operator=(const SaveChild&) = delete;

  // Returns once the child has opened the account and begins to save; false
  // when it did not start or ended first.
  bool Start(uint32_t base) {
    int started[2];
    if (pipe(started) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      close(started[0]);
      _exit(SaveUntilKilled(base, [&] {
        const char byte = 1;
        (void)!write(started[1], &byte, 1);
        close(started[1]);
      }));
    }
    close(started[1]);
    guard_.emplace(pid);
    pollfd fd{started[0], POLLIN, 0};
    char byte = 0;
    const bool ok = pid > 0 && poll(&fd, 1, kStartLimitMs) == 1 && read(started[0], &byte, 1) == 1;
    close(started[0]);
    return ok;
  }

  void Kill() { guard_->Signal(SIGKILL); }

  // True when the child ended by Kill, not by itself.
  bool EndedByKill() {
    const int status = guard_->Wait();
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  std::optional<vexa::testing::ChildGuard> guard_;
};

#endif

TEST(StoreCrashTest, KilledSavesLeaveWholeOldOrNewFiles) {
  vexa::testing::ScopedTempCwd cwd;
  vexa::testing::FaultEnv env;
  env.SetUtcNow(kClock);
  std::string dir;
  {
    VexaLogicManager store(&env);
    const VersionInfo v = MakeVersion(kAccount, kDataVersion);
    store.OpenUserData(&v);
    dir = store.GetUserDir();
    // The default groups come with a load.
    WriteBytes(fs::path(dir) / "subgroupinfo.vx", "");
    store.LoadSubGroups();
    SaveGeneration(store, 0);
  }
  struct Checked {
    const char* file;
    std::optional<uint32_t> (*generation)(const std::string&);
    uint32_t last = 0;
  } files[] = {
      {"userinfo.vx", UserInfoGeneration}, {"subgroupinfo.vx", SubGroupGeneration},
      {"gamemate.vx", GameMateGeneration}, {"myinfo.vx", MyInfoGeneration},
      {"version.vx", VersionGeneration},
  };

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(500, 40000);
  int moved = 0;
  for (int kill = 0; kill < 30; ++kill) {
    const uint32_t base = static_cast<uint32_t>(kill + 1) * 1000000;
    SaveChild child;
    ASSERT_TRUE(child.Start(base)) << "the child did not start saving, kill " << kill;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child.Kill();
    ASSERT_TRUE(child.EndedByKill()) << "the child ended by itself, kill " << kill;

    for (Checked& f : files) {
      SCOPED_TRACE(f.file);
      const std::optional<uint32_t> g = f.generation(ReadBytes(fs::path(dir) / f.file));
      ASSERT_TRUE(g.has_value()) << "torn file after kill " << kill;
      // Old or new: never older than what an earlier child left.
      EXPECT_TRUE(*g == f.last || (*g >= base && *g < base + 100000)) << *g;
      if (*g != f.last) ++moved;
      f.last = *g;
    }
  }
  // The kills must have come while saves were going on, not only before.
  EXPECT_GT(moved, 0);
}

}  // namespace

#ifdef _WIN32
// Run again by SaveChild with the flag, the base generation and the name of
// the event that tells the test the saves begin.
int RunSaveChild(const char* base, const char* event_name) {
  return SaveUntilKilled(static_cast<uint32_t>(std::strtoul(base, nullptr, 10)), [&] {
    if (HANDLE started = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name)) {
      SetEvent(started);
      CloseHandle(started);
    }
  });
}
#endif

}  // namespace vexa::store

#ifdef _WIN32
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], vexa::store::kChildFlag) == 0) {
    return vexa::store::RunSaveChild(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
#endif
