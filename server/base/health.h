// Whether the server serves, as a load balancer or a service check asks:
// its phase (starting, serving, stopping) and whether its database takes
// work. One object per process, read by the health endpoint and the
// metrics alike, written by the server as it starts and stops and by the
// committer as its batches begin or fail to.
//
// Threads: everything from any thread; each part is one atomic, so a reader
// may see a phase change a moment before or after a storage change.
#ifndef VEXA_SERVER_BASE_HEALTH_H_
#define VEXA_SERVER_BASE_HEALTH_H_

#include <atomic>

namespace vexa::server {

class Health {
 public:
  enum class Phase { kStarting, kServing, kStopping };

  void set_phase(Phase phase) { phase_.store(phase, std::memory_order_release); }
  Phase phase() const { return phase_.load(std::memory_order_acquire); }

  // The committer's view: false once a batch could not even begin (the
  // database is locked past the wait, gone, or its connection lost), true
  // again once a batch commits.
  void set_storage_reachable(bool reachable) {
    storage_reachable_.store(reachable, std::memory_order_release);
  }
  bool storage_reachable() const { return storage_reachable_.load(std::memory_order_acquire); }

  // Serving, with a database that takes work: what a health check wants.
  bool ok() const { return phase() == Phase::kServing && storage_reachable(); }

  // One word or two for the state, as the health endpoint answers: starting,
  // serving, stopping, or database unreachable (while serving).
  const char* Describe() const {
    switch (phase()) {
      case Phase::kStarting:
        return "starting";
      case Phase::kStopping:
        return "stopping";
      case Phase::kServing:
        break;
    }
    return storage_reachable() ? "serving" : "database unreachable";
  }

 private:
  std::atomic<Phase> phase_{Phase::kStarting};
  std::atomic<bool> storage_reachable_{true};
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_HEALTH_H_
