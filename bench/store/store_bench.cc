// The store's saves, account open, remark change and history append, each
// beside the same bytes written or read with plain system calls. The open runs
// at three sizes of account.
//
// Runs in a fresh directory below the current one, so the figures are those
// of the disk the program is started on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/store/raw_append.h"
#include "port/env.h"
#include "store/logic_manager.h"

namespace {

using vexa::store::VexaLogicManager;

constexpr uint32_t kContacts = 5000;  // the account of every benchmark but the open
constexpr int32_t kGroups = 100;
constexpr uint32_t kMates = 200;

// The platform's Env, with the flush to stable storage switched off: shows
// what that flush costs.
class NoSyncEnv final : public vexa::port::EnvWrapper {
 public:
  NoSyncEnv() : EnvWrapper(vexa::port::Env::Default()) {}
  bool WriteFileViaTemp(const std::string& p, const void* d, size_t n, bool) override {
    return target()->WriteFileViaTemp(p, d, n, false);
  }
  bool SyncDirectory(const std::string&) override { return true; }
};

UserRecord MakeUser(uint32_t id) {
  UserRecord r;
  std::memset(&r, 0, sizeof(r));
  r.serverValue1 = id * 3;
  std::snprintf(r.remark, sizeof(r.remark), "remark %u", id);
  r.groupId = static_cast<int32_t>(id % kGroups);
  r.profile.userId = 100000 + id * 7;
  std::snprintf(r.profile.body, sizeof(r.profile.body), "player %u", id);
  return r;
}

// The scratch directory every account lives in, made the current directory
// for the run; removed at exit.
struct WorkDir {
  std::string path;
  WorkDir() {
    char dir[] = "vexa-store-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    path = dir;
  }
  ~WorkDir() {
    if (chdir("..") != 0) return;
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
};

void EnterWorkDir() {
  static WorkDir dir;
}

// One account on disk with `contacts` contacts, 100 groups and 200 playmates;
// the account's user id is its number of contacts.
struct Fixture {
  VersionInfo version;
  std::string user_dir;
  NoSyncEnv no_sync;
  VexaLogicManager* store = nullptr;          // saves with the flush
  VexaLogicManager* store_no_sync = nullptr;  // the same account, without it

  explicit Fixture(uint32_t contacts) : version{0, contacts, 5, 0, 0} {
    EnterWorkDir();
    store = new VexaLogicManager(vexa::port::Env::Default());
    store->OpenUserData(&version);
    user_dir = store->GetUserDir();
    ProfileInfo me;
    std::memset(&me, 0, sizeof(me));
    me.userId = 1;
    std::strcpy(me.body, "me");
    store->SetMyInfo(&me);
    store->SaveVersionInfo();
    for (uint32_t i = 0; i < contacts; ++i) store->UpdateUserInfo(MakeUser(i));
    store->SaveUserInfos();
    for (int32_t i = 0; i < kGroups; ++i) {
      SubGroupInfo g;
      std::memset(&g, 0, sizeof(g));
      g.groupId = i * 11;
      std::snprintf(g.name, sizeof(g.name), "group %d", i);
      store->AddSubGroup(g);
    }
    store->SaveSubGroups();
    for (uint32_t i = 0; i < kMates; ++i) store->AddGameMate(500000 + i, "mate", "room", i);
    store_no_sync = new VexaLogicManager(&no_sync);
    if (!store_no_sync->OpenUserData(&version)) std::abort();
  }
  std::string UserFile(const char* name) const { return user_dir + "/" + name; }
};

// The account of `contacts` contacts, made at its first use. The stores live
// until the process ends.
Fixture& Account(uint32_t contacts = kContacts) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> accounts;
  std::unique_ptr<Fixture>& account = accounts[contacts];
  if (!account) account = std::make_unique<Fixture>(contacts);
  return *account;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  auto file = vexa::port::Env::Default()->OpenReadable(path);
  uint64_t size = 0;
  if (file == nullptr || !file->Size(&size)) return out;
  out.resize(size);
  size_t n = 0;
  if (!file->Read(out.data(), out.size(), &n)) n = 0;
  out.resize(n);
  return out;
}

// The baseline of a save: one write to a temporary file, fsync, rename; with
// sync_dir also the directory's fsync, which the store's save does as well so
// that the rename itself survives a power cut.
void RawReplace(const std::string& path, const std::string& bytes, bool sync, bool sync_dir) {
  const std::string temp = path + ".raw";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  if (sync) ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) std::abort();
  if (sync_dir) {
    const std::string dir = path.substr(0, path.find_last_of('/'));
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void BM_SaveUserInfos(benchmark::State& state) {
  Fixture& f = Account();
  VexaLogicManager* store = state.range(0) ? f.store : f.store_no_sync;
  for (auto _ : state) {
    if (!store->SaveUserInfos()) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * kContacts * sizeof(UserInfo));
}
BENCHMARK(BM_SaveUserInfos)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_RawSave(benchmark::State& state) {
  Fixture& f = Account();
  const std::string bytes = ReadAll(f.UserFile("userinfo.vx"));
  const std::string path = f.UserFile("raw-userinfo.vx");
  for (auto _ : state) RawReplace(path, bytes, state.range(0) != 0, state.range(0) == 2);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
// sync 2: file and directory, as the store does; 1: the file only; 0: neither.
BENCHMARK(BM_RawSave)->ArgName("sync")->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SetUserRemark(benchmark::State& state) {
  Fixture& f = Account();
  VexaLogicManager* store = state.range(0) ? f.store : f.store_no_sync;
  std::vector<uint32_t> ids(store->EnumUserIds(nullptr));
  store->EnumUserIds(ids.data());
  size_t i = 0;
  for (auto _ : state) {
    store->SetUserRemark(ids[i % ids.size()], (i & 1) ? "best friend" : "old pal");
    ++i;
  }
}
BENCHMARK(BM_SetUserRemark)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// state.range(0): the account's contacts.
void BM_OpenUserData(benchmark::State& state) {
  Fixture& f = Account(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    if (!f.store_no_sync->OpenUserData(&f.version)) state.SkipWithError("open incomplete");
  }
  state.counters["contacts"] = f.store_no_sync->EnumUserIds(nullptr);
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<int64_t>(sizeof(UserInfo)));
}
BENCHMARK(BM_OpenUserData)
    ->ArgName("contacts")
    ->Arg(500)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond);

// The baseline of an open: each of the five files read with one read into a
// buffer that is already large enough.
void BM_RawRead(benchmark::State& state) {
  Fixture& f = Account(static_cast<uint32_t>(state.range(0)));
  const char* names[] = {"version.vx", "gamemate.vx", "myinfo.vx", "userinfo.vx",
                         "subgroupinfo.vx"};
  std::vector<std::string> paths;
  for (const char* n : names) paths.push_back(f.UserFile(n));
  std::vector<char> buffer(static_cast<size_t>(state.range(0)) * sizeof(UserInfo) + 65536);
  for (auto _ : state) {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      struct stat st;
      ::fstat(fd, &st);
      benchmark::DoNotOptimize(::read(fd, buffer.data(), static_cast<size_t>(st.st_size)));
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<int64_t>(sizeof(UserInfo)));
}
BENCHMARK(BM_RawRead)
    ->ArgName("contacts")
    ->Arg(500)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond);

constexpr char kChatText[] = "see you at the table tonight, bring the <good> cards & snacks";

void BM_AppendChatLog(benchmark::State& state) {
  Fixture& f = Account();
  for (auto _ : state) f.store_no_sync->AppendChatLog(4242, "player 1", kChatText);
}
BENCHMARK(BM_AppendChatLog)->Unit(benchmark::kMicrosecond);

// The entry the store appends for kChatText, as the raw baselines write it.
std::string FinishedEntry(Fixture& f) {
  f.store_no_sync->AppendChatLog(4243, "player 1", kChatText);
  return ReadAll(f.user_dir + "/chat/4243.html").substr(928);
}

// The baseline of an append: fopen("a+"), fstat, one fwrite of the finished
// entry, fclose.
void BM_RawAppend(benchmark::State& state) {
  Fixture& f = Account();
  const std::string entry = FinishedEntry(f);
  const std::string path = f.user_dir + "/chat/raw.html";
  for (auto _ : state) vexa::bench::RawAppendStdio(path, entry);
}
BENCHMARK(BM_RawAppend)->Unit(benchmark::kMicrosecond);

// The floor within the library's rule: the store's own system calls alone.
void BM_RawAppendSyscalls(benchmark::State& state) {
  Fixture& f = Account();
  const std::string entry = FinishedEntry(f);
  const std::string path = f.user_dir + "/chat/raw-syscalls.html";
  for (auto _ : state) vexa::bench::RawAppendOpened(path, entry);
}
BENCHMARK(BM_RawAppendSyscalls)->Unit(benchmark::kMicrosecond);

// For the price of the rule: a descriptor kept open between appends.
void BM_RawAppendKept(benchmark::State& state) {
  Fixture& f = Account();
  const std::string entry = FinishedEntry(f);
  const std::string path = f.user_dir + "/chat/raw-kept.html";
  vexa::bench::RawKeptFile file;
  for (auto _ : state) file.Append(path, entry);
}
BENCHMARK(BM_RawAppendKept)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
