// The committer's batch: steps, one commit, then the completions in order.
#include "server/committer.h"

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

  // Which jobs' steps held; all of them are lost if the batch fails.
  std::vector<bool> held(jobs.size(), false);
  bool batch_ok = true;
  try {
    storage_.BeginBatch();
  } catch (const std::exception& e) {
    VEXA_LOG(log_, kError, "storage: cannot begin a batch of %zu: %s", jobs.size(), e.what());
    batch_ok = false;
  }
  for (size_t i = 0; batch_ok && i < jobs.size(); ++i) {
    try {
      storage_.BeginStep();
    } catch (const std::exception& e) {
      VEXA_LOG(log_, kError, "storage: %s", e.what());
      batch_ok = false;
      break;
    }
    try {
      jobs[i].work(storage_);
      storage_.EndStep();
      held[i] = true;
    } catch (const std::exception& e) {
      VEXA_LOG(log_, kError, "storage: a request failed and was undone: %s", e.what());
      storage_.UndoStep();
    }
  }
  if (batch_ok) {
    try {
      storage_.CommitBatch();
    } catch (const std::exception& e) {
      VEXA_LOG(log_, kError, "storage: a batch of %zu failed to commit: %s", jobs.size(), e.what());
      batch_ok = false;
    }
  } else {
    storage_.AbortBatch();
  }

  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].done) continue;
    try {
      jobs[i].done(batch_ok && held[i]);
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

void Committer::SetPeriodic(std::chrono::milliseconds period, Work work) {
  period_ = period;
  periodic_ = std::move(work);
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
      Submit(periodic_);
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

uint64_t Committer::jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

}  // namespace vexa::server
