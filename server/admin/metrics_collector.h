// What /metrics shows, as Prometheus metric families: read at each scrape
// from the health, the attached server (its counters, its figures of the
// moment, its committer's batches, the outbox through the committer) and
// the process (CPU time, resident memory), never kept in between. Every
// metric and its meaning is listed in docs/operations.md ("Monitor").
//
// Threads: Collect on the exposer's threads; Attach from any thread, and it
// waits for a Collect under way to finish with the server before.
#ifndef VEXA_SERVER_ADMIN_METRICS_COLLECTOR_H_
#define VEXA_SERVER_ADMIN_METRICS_COLLECTOR_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "server/base/health.h"
#include "server/net/running_server.h"

namespace vexa::server {

class MetricsCollector final : public prometheus::Collectable {
 public:
  // How long a scrape waits for the committer to read the outbox totals;
  // past it they are left out of that scrape.
  static constexpr std::chrono::milliseconds kOutboxWait{2000};

  MetricsCollector(const Health& health, std::string version);

  void Attach(Server* server);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const Health& health_;
  const std::string version_;
  const double started_;  // seconds since 1970, when serve began
  // Held for the whole of a scrape that reads the server, so that Attach
  // (null) waits for it to be done with the server.
  mutable std::mutex mu_;
  Server* server_ = nullptr;  // guarded by mu_
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_METRICS_COLLECTOR_H_
