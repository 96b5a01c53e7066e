// The replaced allocation functions: malloc (or the aligned allocator) behind
// the program's filter.
#include "tests/support/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace vexa::testing {
namespace {

// Each operator new asks the installed filter first; on a refusal the throwing forms raise
// bad_alloc and the nothrow ones return null. Otherwise the C allocator serves the request, and
// each delete returns memory to the matching plain or aligned call. The filter pointer, the only
// shared state, starts null, so allocations go through until one is set.
std::atomic<AllocationFilter> g_filter{nullptr};

// One load serves both the null test and the call, so a swap by another thread cannot come between
// them. A filter that itself uses new re-enters here.
bool Fails() {
  const AllocationFilter filter = g_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter();
}

void* Allocate(size_t size) {
  if (Fails()) return nullptr;
  // malloc(0) may return null, which callers would take for failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  if (Fails()) return nullptr;
  const size_t a = size_t(align);
#if defined(_WIN32)
  return _aligned_malloc(size == 0 ? 1 : size, a);
#else
  // Rounds the size up to a multiple of the alignment: 100 bytes at 64 give 163 / 64 * 64 = 128.
  return std::aligned_alloc(a, (size + a - 1) / a * a);
#endif
}

void FreeAligned(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void SetAllocationFilter(AllocationFilter filter) {
  // Pairs with the acquire in Fails: what the caller wrote before this is visible to the filter.
  g_filter.store(filter, std::memory_order_release);
}

}  // namespace vexa::testing

using vexa::testing::Allocate;
using vexa::testing::AllocateAligned;
using vexa::testing::FreeAligned;

// These functions are the program's new and delete, and free what they took
// from malloc; GCC cannot tell them from the ones it knows.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new(size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  FreeAligned(p);
}
// Memory from _aligned_malloc must not reach plain free, so the aligned forms keep their own path.
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  FreeAligned(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  FreeAligned(p);
}
