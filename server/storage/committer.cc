// The committer's batch: steps, one commit, then the completions in order.
#include "server/storage/committer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace vexa::server {

void Committer::Submit(Work work, Done done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    queue_.push_back(Job{std::move(work), std::move(done)});
    ++submitted_;
  }
  wake_.notify_one();
}

size_t Committer::RunPending() {
  std::lock_guard<std::mutex> run(run_mu_);
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t n = std::min(queue_.size(), max_batch_);
    jobs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      jobs.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (jobs.empty()) return 0;

  std::vector<size_t> all(jobs.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<char> durable(jobs.size(), 0);
  const auto begun = std::chrono::steady_clock::now();
  RunBatch(jobs, all, durable);
  figures_.jobs.Observe(static_cast<double>(jobs.size()));
  figures_.seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());

  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].done) continue;
    try {
      jobs[i].done(durable[i] != 0);
    } catch (const std::exception& e) {
      VEXA_LOG(log_, kError, "completion failed: %s", e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    completed_ += jobs.size();
    ++batches_;
  }
  drained_.notify_all();
  return jobs.size();
}

void Committer::RunBatch(std::vector<Job>& jobs, const std::vector<size_t>& which,
                         std::vector<char>& durable) {
  try {
    storage_.BeginBatch();
  } catch (const std::exception& e) {
    // Nothing of any job has run, so nothing points at one of them: a
    // smaller batch would fail the same way.
    VEXA_LOG(log_, kError, "storage: cannot begin a batch of %zu: %s", which.size(), e.what());
    if (health_ != nullptr) health_->set_storage_reachable(false);
    return;
  }
  // The jobs whose steps held. Once the transaction is lost, `again` takes
  // them and the jobs not yet run: everything but the job that lost it.
  std::vector<size_t> held;
  std::vector<size_t> again;
  bool lost = false;
  for (size_t k = 0; k < which.size() && !lost; ++k) {
    const size_t i = which[k];
    try {
      storage_.BeginStep();
    } catch (const std::exception& e) {
      VEXA_LOG(log_, kError, "storage: %s", e.what());
      lost = true;
      again = std::move(held);
      again.insert(again.end(), which.begin() + static_cast<std::ptrdiff_t>(k), which.end());
      break;
    }
    try {
      jobs[i].work(storage_);
      storage_.EndStep();
      held.push_back(i);
    } catch (const std::exception& e) {
      VEXA_LOG(log_, kError, "storage: a request failed and was undone: %s", e.what());
      if (!storage_.UndoStep()) {
        // The storage took the whole transaction back with it (SQLite may,
        // on a full disk): this job has failed, the others go again.
        lost = true;
        again = std::move(held);
        again.insert(again.end(), which.begin() + static_cast<std::ptrdiff_t>(k) + 1, which.end());
      }
    }
  }
  if (lost) {
    storage_.AbortBatch();
    if (!again.empty()) RunBatch(jobs, again, durable);
    return;
  }
  try {
    storage_.CommitBatch();
  } catch (const std::exception& e) {
    if (held.size() <= 1) {
      if (!held.empty()) {
        VEXA_LOG(log_, kError, "storage: a request could not be stored: %s", e.what());
      }
      return;
    }
    // One of them, or a few, may be what the storage cannot take (a write
    // too big for what is left of the disk): each half on its own.
    VEXA_LOG(log_, kWarn, "storage: a batch of %zu failed to commit (%s); trying it in halves",
             held.size(), e.what());
    const auto middle = held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2);
    RunBatch(jobs, std::vector<size_t>(held.begin(), middle), durable);
    RunBatch(jobs, std::vector<size_t>(middle, held.end()), durable);
    return;
  }
  for (const size_t i : held) durable[i] = 1;
  if (health_ != nullptr) health_->set_storage_reachable(true);
}

void Committer::SetPeriodic(std::chrono::milliseconds period, std::function<void()> tick) {
  period_ = period;
  periodic_ = std::move(tick);
}

void Committer::Start() {
  thread_ = std::thread([this] { ThreadMain(); });
}

void Committer::ThreadMain() {
  auto next_periodic = std::chrono::steady_clock::now() + period_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      const auto ready = [&] { return stopping_ || !queue_.empty(); };
      if (periodic_) {
        wake_.wait_until(lock, next_periodic, ready);
      } else {
        wake_.wait(lock, ready);
      }
      if (stopping_ && queue_.empty()) return;
    }
    if (periodic_ && std::chrono::steady_clock::now() >= next_periodic) {
      next_periodic = std::chrono::steady_clock::now() + period_;
      periodic_();
    }
    RunPending();
  }
}

void Committer::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = submitted_;
  if (!thread_.joinable()) {
    lock.unlock();
    while (RunPending() != 0) {
    }
    return;
  }
  drained_.wait(lock, [&] { return completed_ >= target || stopped_; });
}

void Committer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  while (RunPending() != 0) {
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  drained_.notify_all();
}

uint64_t Committer::batches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batches_;
}

}  // namespace vexa::server
