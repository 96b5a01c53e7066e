// The store's memory for a large contact table, against the records' own
// size, counted two ways: the allocator's bytes (malloc_usable_size of every
// live block: what the heap really hands out, rounding included) and the
// growth of the process's resident memory. Also the peak of an account open
// beyond the table it leaves. A program of its own: counting every allocation
// would slow the timings of the other benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "port/env.h"
#include "store/logic_manager.h"

// Live and peak heap bytes of the whole program, as the allocator counts
// them.
namespace {
std::atomic<long long> g_live_bytes{0};
std::atomic<long long> g_peak_bytes{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const long long live = g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  g_live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  return Allocate(n);
}
void* operator new[](size_t n) {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}

namespace {

using vexa::store::VexaLogicManager;

constexpr uint32_t kContacts = 50000;
constexpr size_t kBatch = 600;

UserRecord MakeUser(uint32_t id) {
  UserRecord r;
  std::memset(&r, 0, sizeof(r));
  r.serverValue1 = id * 3;
  std::snprintf(r.remark, sizeof(r.remark), "remark %u", id);
  r.profile.userId = 100000 + id * 7;
  std::snprintf(r.profile.body, sizeof(r.profile.body), "player %u", id);
  return r;
}

// The contacts in an order a table does not get for free.
std::vector<UserRecord> Contacts(uint32_t n) {
  std::vector<UserRecord> records;
  for (uint32_t i = 0; i < n; ++i) records.push_back(MakeUser(i));
  std::shuffle(records.begin(), records.end(), std::mt19937(5));
  return records;
}

// An account with n contacts on disk, in a scratch directory that is the
// current directory for the run (removed at exit). The account's id is n.
struct Accounts {
  std::string dir;
  Accounts() {
    char name[] = "vexa-memory-bench-XXXXXX";
    if (mkdtemp(name) == nullptr || chdir(name) != 0) std::abort();
    dir = name;
  }
  ~Accounts() {
    if (chdir("..") != 0) return;
    nftw(
        dir.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  static VersionInfo Version(uint32_t n) { return VersionInfo{0, n, 1, 0, 0}; }
  void Make(uint32_t n) {
    if (!made.insert(n).second) return;
    VexaLogicManager store(vexa::port::Env::Default());
    const VersionInfo version = Version(n);
    store.OpenUserData(&version);
    ProfileInfo me;
    std::memset(&me, 0, sizeof(me));
    me.userId = n;
    store.SetMyInfo(&me);
    for (const UserRecord& r : Contacts(n)) store.UpdateUserInfo(r);
    if (!store.SaveUserInfos() || !store.SaveSubGroups()) std::abort();
  }
  std::set<uint32_t> made;
};

Accounts& Disk() {
  static Accounts accounts;
  return accounts;
}

// Anonymous resident memory of this process (RssAnon), in bytes: the heap's
// pages, without the pages of code and files that a process touches as it
// runs.
long long Resident() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) std::abort();
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lld kB", &kib) == 1) break;
  }
  std::fclose(status);
  if (kib < 0) std::abort();
  return kib * 1024;
}

// The growth of resident memory while build() runs and what it built lives,
// in a child process, so that no memory this process freed before is reused
// unseen.
long long ResidentGrowth(const std::function<void()>& build) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    malloc_trim(0);  // the free pages inherited go back first
    const long long before = Resident();
    build();
    const long long growth = Resident() - before;
    if (write(fds[1], &growth, sizeof(growth)) != sizeof(growth)) _exit(1);
    _exit(0);
  }
  long long growth = 0;
  if (read(fds[0], &growth, sizeof(growth)) != sizeof(growth)) std::abort();
  close(fds[0]);
  close(fds[1]);
  waitpid(pid, nullptr, 0);
  return growth;
}

// How a table of kContacts is built.
enum Build { kOpen = 0, kBatches = 1, kOneByOne = 2 };

// Builds the table in store as `how` says, from records (the contacts as the
// server sends them).
void Fill(VexaLogicManager* store, Build how, const std::vector<UserRecord>& records) {
  const VersionInfo version = Accounts::Version(kContacts);
  if (how == kOpen) {
    if (!store->OpenUserData(&version)) std::abort();
    return;
  }
  if (how == kBatches) {
    for (size_t i = 0; i < records.size(); i += kBatch) {
      store->MergeUserRecords(reinterpret_cast<const uint8_t*>(&records[i]),
                              std::min(kBatch, records.size() - i));
    }
  } else {
    for (const UserRecord& r : records) store->UpdateUserInfo(r);
  }
}

void Report(benchmark::State& state, long long heap, long long resident) {
  const double records = static_cast<double>(kContacts) * sizeof(UserInfo);
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["heap_per_contact"] = static_cast<double>(heap) / kContacts;
  state.counters["heap_vs_records"] = static_cast<double>(heap) / records;
  state.counters["rss_bytes"] = static_cast<double>(resident);
  state.counters["rss_vs_records"] = static_cast<double>(resident) / records;
}

// state.range(0): a Build. The store's heap beyond an empty store, and the
// resident growth of a child that builds the same, against 50,000 whole
// records.
void BM_ContactMemory(benchmark::State& state) {
  const Build how = static_cast<Build>(state.range(0));
  Disk().Make(kContacts);
  const std::vector<UserRecord> records = Contacts(kContacts);
  long long heap = 0;
  for (auto _ : state) {
    auto* store = new VexaLogicManager(vexa::port::Env::Default());
    const long long before = g_live_bytes;
    Fill(store, how, records);
    heap = g_live_bytes - before;
    if (store->EnumUserIds(nullptr) != kContacts) state.SkipWithError("table incomplete");
    state.PauseTiming();
    delete store;
    state.ResumeTiming();
  }
  const long long resident = ResidentGrowth([how, &records] {
    auto* store = new VexaLogicManager(vexa::port::Env::Default());
    Fill(store, how, records);
    benchmark::DoNotOptimize(store);
  });
  Report(state, heap, resident);
}
BENCHMARK(BM_ContactMemory)
    ->ArgName("built_by_open0_batches1_updates2")
    ->Arg(kOpen)
    ->Arg(kBatches)
    ->Arg(kOneByOne)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same contacts in a std::map of whole records, built one by one in the
// same order: what a tree of nodes costs.
void BM_MapMemory(benchmark::State& state) {
  const std::vector<UserRecord> records = Contacts(kContacts);
  auto build = [&records] {
    auto* table = new std::map<uint32_t, UserInfo>;
    for (const UserRecord& r : records) {
      UserInfo info;
      std::memcpy(&info.record, &r, sizeof(r));
      std::memset(info.extra, 0, sizeof(info.extra));
      table->emplace(r.profile.userId, info);
    }
    return table;
  };
  long long heap = 0;
  for (auto _ : state) {
    const long long before = g_live_bytes;
    auto* table = build();
    heap = g_live_bytes - before;
    state.PauseTiming();
    delete table;
    state.ResumeTiming();
  }
  const long long resident = ResidentGrowth([&build] { benchmark::DoNotOptimize(build()); });
  Report(state, heap, resident);
}
BENCHMARK(BM_MapMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// state.range(0): contacts. The highest the heap reaches while a fresh store
// opens the account, beyond what it held before, against the table the open
// leaves (the store's heap after it).
void BM_OpenPeakMemory(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  Disk().Make(n);
  const VersionInfo version = Accounts::Version(n);
  long long table = 0, peak = 0;
  for (auto _ : state) {
    auto* store = new VexaLogicManager(vexa::port::Env::Default());
    const long long before = g_live_bytes;
    g_peak_bytes = before;
    if (!store->OpenUserData(&version)) state.SkipWithError("open incomplete");
    table = g_live_bytes - before;
    peak = g_peak_bytes - before;
    state.PauseTiming();
    delete store;
    state.ResumeTiming();
  }
  state.counters["table_bytes"] = static_cast<double>(table);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_vs_table"] = static_cast<double>(peak) / static_cast<double>(table);
}
BENCHMARK(BM_OpenPeakMemory)
    ->ArgName("contacts")
    ->Arg(5000)
    ->Arg(50000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
