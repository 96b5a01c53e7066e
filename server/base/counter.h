// The two kinds of figure the server keeps as it works, cheap enough for its
// hot paths: a Counter that only grows (spread over cells so that threads
// bumping it together do not fight over one cache line), and a Histogram of
// observations in fixed buckets (for figures one thread at a time records,
// such as the committer's batches). Neither locks nor allocates after it is
// made; reading them (a scrape) sums what is there at that moment.
//
// Threads: Add and Observe from any thread; the readers from any thread.
// Readers see each cell's value at some moment, not all cells at one moment:
// a sum read while threads add may miss what is being added then.
#ifndef VEXA_SERVER_BASE_COUNTER_H_
#define VEXA_SERVER_BASE_COUNTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace vexa::server {

class Counter {
 public:
  static constexpr size_t kCells = 16;

  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n = 1) { cells_[ThreadCell()].value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const {
    uint64_t sum = 0;
    for (const Cell& cell : cells_) sum += cell.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  // One cache line each, so that two threads on two cells never share one.
  struct alignas(64) Cell {
    std::atomic<uint64_t> value{0};
  };
  // The calling thread's cell: threads take the cells in turn as they first
  // count, so up to kCells threads each have one of their own.
  static size_t ThreadCell() {
    static std::atomic<size_t> next{0};
    thread_local const size_t cell = next.fetch_add(1, std::memory_order_relaxed) % kCells;
    return cell;
  }

  Cell cells_[kCells];
};

// Counters by a small code (a login's status, a ChatEvent code): codes from
// 0 to N - 1 each have their own; others are not counted.
template <size_t N>
class CounterByCode {
 public:
  static constexpr size_t kCodes = N;
  void Add(size_t code, uint64_t n = 1) {
    if (code < N) counters_[code].Add(n);
  }
  uint64_t Value(size_t code) const { return code < N ? counters_[code].Value() : 0; }

 private:
  Counter counters_[N];
};

// Observations in buckets with fixed upper bounds (increasing), plus one
// above the last; with the count and the sum, as Prometheus shows a
// histogram. Cheap for one writer at a time (relaxed adds on plain atomics);
// several writers are correct but share lines.
class Histogram {
 public:
  explicit Histogram(std::initializer_list<double> bounds)
      : size_(bounds.size()),
        bounds_(std::make_unique<double[]>(size_)),
        counts_(std::make_unique<std::atomic<uint64_t>[]>(size_ + 1)) {
    size_t i = 0;
    for (const double bound : bounds) bounds_[i++] = bound;
  }
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value) {
    size_t i = 0;
    while (i < size_ && value > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // The sum in millionths, so that it is one integer add.
    sum_micros_.fetch_add(static_cast<int64_t>(value * 1e6), std::memory_order_relaxed);
  }

  // The finite bounds; bucket(i) for i < bounds() counts the observations
  // at most bound(i) and above bound(i - 1); bucket(bounds()) the rest.
  size_t bounds() const { return size_; }
  double bound(size_t i) const { return bounds_[i]; }
  uint64_t bucket(size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  double sum() const {
    return static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  }

 private:
  const size_t size_;
  const std::unique_ptr<double[]> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<int64_t> sum_micros_{0};
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_COUNTER_H_
