// Group commit: what is queued together runs as one batch, each job's
// completion comes after the batch is durable, a failing job is undone alone,
// a failed commit fails every job of its batch, and the committer thread
// takes jobs from many threads and finishes them before it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/admin.h"
#include "server/committer.h"
#include "server/sqlite_storage.h"
#include "tests/server/fault_storage.h"
#include "tests/support/temp_dir.h"

namespace vexa::server {
namespace {

using testing::FaultStorage;

// Submits small jobs to a Committer and checks the results from outside it. A job raises a user's
// data version, which starts at 1, so a committed version counts the jobs that held. Three tests
// call RunPending() on the test's own thread, which makes the content of each batch exact; the
// last starts the committer's thread. Where batches are counted or broken, a FaultStorage sits
// between the committer and the real store.
class CommitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = OpenSqliteStorage(path_);
    for (uint32_t id = 1; id <= 3; ++id) {
      ASSERT_TRUE(real_->AddUser(MakeProfile(id, "u"), PasswordRecord{}));
    }
  }
  // What another process sees: only what is committed.
  uint32_t CommittedVersion(uint32_t user) { return OpenSqliteStorage(path_)->DataVersion(user); }

  // The order of these members matters: path_ is built from cwd_, and real_, destroyed before
  // both, closes the database while its directory still exists.
  vexa::testing::ScopedTempCwd cwd_;
  const std::string path_ = (cwd_.path() / "c.db").string();
  std::unique_ptr<Storage> real_;
  Logger log_{LogLevel::kOff};
};

TEST_F(CommitterTest, JobsQueuedTogetherCommitOnceAndAreToldAfterTheCommit) {
  FaultStorage storage(real_.get());
  Committer committer(storage, log_);
  std::vector<uint32_t> seen_at_done;
  for (uint32_t user = 1; user <= 3; ++user) {
    // Nothing runs yet. The three jobs wait in the queue until RunPending(), which is why they end
    // up in one batch.
    committer.Submit([user](Storage& s) { s.RaiseDataVersion(user); },
                     [&, user](bool durable) {
                       EXPECT_TRUE(durable);
                       // Reads through a storage of its own, so it sees 2 only if the commit has
                       // already happened when the completion is called.
                       seen_at_done.push_back(CommittedVersion(user));
                     });
  }
  EXPECT_EQ(committer.RunPending(), 3u);
  EXPECT_EQ(storage.commits(), 1) << "one transaction for all three";
  EXPECT_EQ(committer.batches(), 1u);
  EXPECT_EQ(seen_at_done, (std::vector<uint32_t>{2, 2, 2})) << "durable before it is told";
  EXPECT_EQ(committer.RunPending(), 0u);
}

TEST_F(CommitterTest, AJobThatFailsIsUndoneAloneAndTheOthersHold) {
  Committer committer(*real_, log_);
  std::vector<bool> outcomes;
  const auto note = [&](bool durable) { outcomes.push_back(durable); };
  committer.Submit([](Storage& s) { s.RaiseDataVersion(1); }, note);
  committer.Submit(
      [](Storage& s) {
        // The change comes before the throw on purpose: a job that failed without having written
        // anything would not show whether its step is undone.
        s.RaiseDataVersion(2);
        throw StorageError("half done");
      },
      note);
  committer.Submit([](Storage& s) { s.RaiseDataVersion(3); }, note);
  committer.RunPending();
  // Completions come in the order of submission, so the middle entry belongs to the failing job.
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(CommittedVersion(1), 2u);
  EXPECT_EQ(CommittedVersion(2), 1u) << "its half is undone";
  EXPECT_EQ(CommittedVersion(3), 2u);
}

TEST_F(CommitterTest, AFailedCommitFailsEveryJobOfItsBatch) {
  FaultStorage storage(real_.get());
  Committer committer(storage, log_);
  int failed = 0;
  for (uint32_t user = 1; user <= 2; ++user) {
    committer.Submit([user](Storage& s) { s.RaiseDataVersion(user); },
                     [&](bool durable) { failed += !durable; });
  }
  // Breaks one commit only. Both jobs themselves succeed, yet both must be told false, since
  // neither change was kept.
  storage.FailNextCommit();
  committer.RunPending();
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(CommittedVersion(1), 1u);
  // The next batch works again.
  committer.Submit([](Storage& s) { s.RaiseDataVersion(1); });
  committer.RunPending();
  EXPECT_EQ(CommittedVersion(1), 2u);

  // Unlike the single commit failure, this stays on and already strikes when the batch begins. The
  // count goes from 2 to 3.
  storage.FailAll(true);
  committer.Submit([](Storage& s) { s.RaiseDataVersion(1); },
                   [&](bool durable) { failed += !durable; });
  committer.RunPending();
  EXPECT_EQ(failed, 3) << "a batch that cannot begin fails its jobs";
}

TEST_F(CommitterTest, TheThreadTakesJobsFromManyThreadsAndFinishesThemBeforeItStops) {
  Committer committer(*real_, log_);
  committer.Start();
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  // Four threads with 250 jobs each give 1000 completions, and all raise user 1, whose version
  // goes from 1 to 1001.
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        committer.Submit([](Storage& s) { s.RaiseDataVersion(1); },
                         [&](bool durable) { done += durable; });
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  // Joining the threads only ensures that everything is submitted; the completions may still be
  // outstanding until Drain() returns.
  committer.Drain();
  EXPECT_EQ(done.load(), 1000);
  EXPECT_LT(committer.batches(), 1000u) << "jobs that arrive together share batches";
  // Uses user 2, so that the final check on user 1 still counts just the 1000 jobs. There is no
  // Drain() before Stop(), which therefore has to finish this job itself.
  committer.Submit([](Storage& s) { s.RaiseDataVersion(2); }, [&](bool) { ++done; });
  committer.Stop();
  EXPECT_EQ(done.load(), 1001) << "queued work is finished by Stop";
  // After Stop() a job is dropped: even the explicit RunPending() below must not run it.
  committer.Submit([](Storage&) { ADD_FAILURE() << "ran after Stop"; });
  committer.RunPending();
  EXPECT_EQ(CommittedVersion(1), 1001u);
}

}  // namespace
}  // namespace vexa::server
