// The store's heap for a large contact table, against the records it holds.
// A program of its own: counting every allocation would slow the timings of
// the other benchmarks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "port/env.h"
#include "store/logic_manager.h"

// Live heap bytes of the whole program: every allocation carries its size in
// a header, so a delete without a size knows how much it frees.
namespace {
std::atomic<long long> g_live_bytes{0};
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  g_live_bytes += static_cast<long long>(n);
  return static_cast<char*>(p) + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live_bytes -= static_cast<long long>(*reinterpret_cast<size_t*>(block));
  std::free(block);
}
void* operator new[](size_t n) {
  return operator new(n);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

using vexa::store::VexaLogicManager;

UserRecord MakeUser(uint32_t id) {
  UserRecord r;
  std::memset(&r, 0, sizeof(r));
  r.serverValue1 = id * 3;
  std::snprintf(r.remark, sizeof(r.remark), "remark %u", id);
  r.profile.userId = 100000 + id * 7;
  std::snprintf(r.profile.body, sizeof(r.profile.body), "player %u", id);
  return r;
}

// Live heap bytes of a store holding n contacts, against n whole records.
void BM_ContactMemory(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  long long used = 0;
  for (auto _ : state) {
    const long long before = g_live_bytes;
    auto* store = new VexaLogicManager(vexa::port::Env::Default());
    for (uint32_t i = 0; i < n; ++i) store->UpdateUserInfo(MakeUser(i));
    used = g_live_bytes - before;
    state.PauseTiming();
    delete store;
    state.ResumeTiming();
  }
  // libstdc++'s tree node: colour and three links, then the key and the value.
  const double node_links = 4 * sizeof(void*) + sizeof(uint32_t);
  state.counters["bytes"] = static_cast<double>(used);
  state.counters["per_contact"] = static_cast<double>(used) / n;
  state.counters["vs_records"] = static_cast<double>(used) / (n * 252.0);
  state.counters["vs_records_and_nodes"] = static_cast<double>(used) / (n * (252.0 + node_links));
}
BENCHMARK(BM_ContactMemory)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
