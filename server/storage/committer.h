// Group commit. Every session hands its storage work to the one committer;
// the committer takes whatever has gathered while the previous batch was
// being synced, runs all of it in one batch (one transaction, one sync), and
// only then reports each job's outcome. So a change is acted on (answered,
// forwarded) only once it is durable, and a thousand requests arriving
// together cost one sync, not a thousand.
//
// One request must not fail the others. A batch that fails as a whole (its
// commit fails, or a step loses the transaction, as SQLite may on a full
// disk) is run again in smaller batches, halves of halves down to single
// jobs, so that in the end only the jobs the storage refuses on their own
// fail: with one such job among n, about 2 log2(n) batches more. A job run
// again starts from storage as it was before the failed batch, so its work
// must produce its result afresh each time it runs.
//
// Each batch is measured (how many jobs, how long from its begin to its
// commit) and tells the health whether the storage takes work at all.
//
// Threads: Submit from any thread. Work and completions run on the committer
// thread (Start), or on the thread that calls RunPending (tests, tools).
#ifndef VEXA_SERVER_STORAGE_COMMITTER_H_
#define VEXA_SERVER_STORAGE_COMMITTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/base/counter.h"
#include "server/base/health.h"
#include "server/base/log.h"
#include "server/storage/storage.h"

namespace vexa::server {

class Committer {
 public:
  // Runs inside one step of a batch, perhaps more than once (see above). A
  // throw undoes this job's changes alone, and the job fails.
  using Work = std::function<void(Storage&)>;
  // Runs after the batch: true when the job's changes are durable, false when
  // they are gone (the job threw, or the storage refused it even alone).
  // Must not use storage.
  using Done = std::function<void(bool durable)>;

  Committer(Storage& storage, Logger& log, size_t max_batch = 10000)
      : storage_(storage), log_(log), max_batch_(max_batch) {}
  ~Committer() { Stop(); }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Queues a job; a job may queue another, which runs in a later batch.
  // After Stop, the job is dropped: neither part runs.
  void Submit(Work work, Done done = nullptr);

  // Runs what is queued now (up to the batch bound) as one batch; returns the
  // number of jobs it ran. For the committer thread and for tests.
  size_t RunPending();

  // Called on the committer thread every `period`, first after one period,
  // to queue what is to run then (Submit). Set before Start.
  void SetPeriodic(std::chrono::milliseconds period, std::function<void()> tick);

  // Starts the committer thread.
  void Start();
  // Waits until every job submitted before the call has completed.
  void Drain();
  // Runs what is queued, then ends the thread. Later submissions are dropped.
  void Stop();

  // How many batches have run, for tests.
  uint64_t batches() const;

  // What a batch is: its jobs (the first run of each, not the smaller
  // batches a failure runs again) and its seconds from the begin to the
  // commit, failures and their smaller batches included. Written by the
  // batch's thread, read from any.
  struct BatchFigures {
    Histogram jobs{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
    Histogram seconds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  };
  const BatchFigures& figures() const { return figures_; }

  // Told when a batch cannot begin (unreachable) and when one commits
  // (reachable). Set before Start; must outlive the committer.
  void set_health(Health* health) { health_ = health; }

 private:
  struct Job {
    Work work;
    Done done;
  };
  // Runs jobs[which...] (in that order) as one batch, and what of it fails as
  // a whole again in smaller batches; sets durable[i] for each job that held.
  void RunBatch(std::vector<Job>& jobs, const std::vector<size_t>& which,
                std::vector<char>& durable);
  void ThreadMain();

  Storage& storage_;
  Logger& log_;
  const size_t max_batch_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // new work, or stop
  std::condition_variable drained_;  // completed_ moved
  std::deque<Job> queue_;            // guarded by mu_
  uint64_t submitted_ = 0;           // guarded by mu_
  uint64_t completed_ = 0;           // guarded by mu_
  uint64_t batches_ = 0;             // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
  std::mutex run_mu_;                // one batch at a time

  BatchFigures figures_;
  Health* health_ = nullptr;

  std::chrono::milliseconds period_{0};
  std::function<void()> periodic_;
  std::thread thread_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_STORAGE_COMMITTER_H_
