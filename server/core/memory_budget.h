// The server-wide bound on the bytes of messages it holds on their way: in
// storage jobs not yet done, in send queues, kept until the client's TCP has
// acknowledged them, held back while a login settles. A session whose work
// finds the budget spent is not read until the bytes are back below a low
// mark: its sender waits (TCP's own backpressure does the rest) instead of
// the server growing without bound.
//
// Small holdings are not counted: each holder (a connection's queue, a
// session's kept frames) counts only its bytes beyond an allowance, in whole
// steps (BudgetShare), so that everyday chat never touches the shared
// counter. The memory held is thus at most the budget, plus an allowance per
// holder, plus one request per session that found room before it was spent.
//
// Threads: everything from any thread.
#ifndef VEXA_SERVER_CORE_MEMORY_BUDGET_H_
#define VEXA_SERVER_CORE_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa::server {

class MemoryBudget {
 public:
  // `limit` 0: no bound.
  explicit MemoryBudget(size_t limit) : limit_(limit), low_(limit - limit / 8) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  void Add(size_t bytes) { used_.fetch_add(bytes); }
  void Release(size_t bytes) {
    const size_t now = used_.fetch_sub(bytes) - bytes;
    if (now < low_ && waiting_.load()) Wake();
  }
  // More is held than the limit.
  bool Spent() const { return limit_ != 0 && used_.load(std::memory_order_relaxed) > limit_; }
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

  // Runs `resume` once the bytes held are below the low mark (7/8 of the
  // limit): at once, on this thread, when they are already; else on the
  // thread whose Release brings them there. `resume` must be short (a post).
  void WhenRoom(std::function<void()> resume) {
    if (limit_ == 0) {
      resume();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      resumes_.push_back(std::move(resume));
      waiting_.store(true);
    }
    // Either this sees the Release that made room, or that Release sees
    // waiting_ set: both are sequentially consistent.
    if (used_.load() < low_) Wake();
  }

 private:
  void Wake() {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      resumes.swap(resumes_);
      waiting_.store(false);
    }
    for (std::function<void()>& resume : resumes) resume();
  }

  const size_t limit_;
  const size_t low_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> resumes_;  // guarded by mu_
};

// One holder's share of the budget: its bytes beyond the allowance, rounded
// up to whole steps. Used on the holder's thread or under its lock; the
// holder sets it to 0 before it goes.
class BudgetShare {
 public:
  static constexpr size_t kAllowance = 64 * 1024;
  static constexpr size_t kStep = 64 * 1024;

  void Set(MemoryBudget& budget, size_t held) {
    const size_t counted = held <= kAllowance ? 0 : (held - kAllowance + kStep - 1) / kStep * kStep;
    if (counted > counted_) {
      budget.Add(counted - counted_);
    } else if (counted < counted_) {
      budget.Release(counted_ - counted);
    }
    counted_ = counted;
  }

 private:
  size_t counted_ = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_MEMORY_BUDGET_H_
