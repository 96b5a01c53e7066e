// The figures the server counts on its hot paths: a counter spread over
// cells sums what every thread added, counters by code keep each code apart
// and drop those past the end, and a histogram puts each observation in the
// first bucket whose bound holds it.
#include "server/base/counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vexa::server {
namespace {

TEST(CounterTest, ThreadsAddingTogetherLoseNothing) {
  Counter counter;
  // More threads than cells, so that some share one.
  constexpr int kThreads = 2 * static_cast<int>(Counter::kCells) + 3;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kAdds; ++i) counter.Add(t % 2 == 0 ? 1 : 2);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const uint64_t odd = kThreads / 2;
  const uint64_t even = kThreads - odd;
  EXPECT_EQ(counter.Value(), (even * 1 + odd * 2) * kAdds);
}

TEST(CounterTest, CountersByCodeKeepEachCodeApart) {
  CounterByCode<4> counters;
  counters.Add(0);
  counters.Add(3, 5);
  counters.Add(3);
  counters.Add(4);    // past the end: not counted
  counters.Add(999);  // nor this
  EXPECT_EQ(counters.Value(0), 1u);
  EXPECT_EQ(counters.Value(1), 0u);
  EXPECT_EQ(counters.Value(3), 6u);
  EXPECT_EQ(counters.Value(4), 0u);
}

TEST(HistogramTest, EachObservationGoesToTheFirstBucketThatHoldsIt) {
  Histogram histogram{1, 10, 100};
  struct Case {
    double value;
    size_t bucket;
  } const cases[] = {
      {0, 0}, {1, 0}, {1.5, 1}, {10, 1}, {10.001, 2}, {100, 2}, {100.5, 3}, {1e9, 3},
  };
  double sum = 0;
  for (const Case& c : cases) {
    std::vector<uint64_t> before;
    for (size_t i = 0; i <= histogram.bounds(); ++i) before.push_back(histogram.bucket(i));
    histogram.Observe(c.value);
    sum += c.value;
    for (size_t i = 0; i <= histogram.bounds(); ++i) {
      EXPECT_EQ(histogram.bucket(i), before[i] + (i == c.bucket ? 1 : 0))
          << c.value << " in bucket " << i;
    }
  }
  ASSERT_EQ(histogram.bounds(), 3u);
  EXPECT_EQ(histogram.bound(1), 10.0);
  EXPECT_NEAR(histogram.sum(), sum, 1e-3);
}

}  // namespace
}  // namespace vexa::server
