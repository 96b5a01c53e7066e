// The health and metrics endpoint of `serve --metrics HOST:PORT`, served by
// prometheus-cpp's pull exposer (civetweb inside; no HTTP of our own):
//   GET /healthz  200 "serving" when the server serves and its database
//                 takes work; else 503 with the state in a word or two
//                 (starting, stopping, database unreachable).
//   GET /metrics  the Prometheus text format: the counters of what sessions
//                 did, what is held now (sessions, queues, the budget, the
//                 outbox), the committer's batches, the process's CPU and
//                 memory, and the build.
// The endpoint is up before the server is (a health check then sees
// "starting") and until the process ends; /metrics shows the server's
// figures while one is attached.
//
// Threads: the exposer's own threads answer requests; Start, Attach and the
// destructor from the serving thread. The Health and the attached server
// must outlive the endpoint or their attachment.
#ifndef VEXA_SERVER_ADMIN_METRICS_ENDPOINT_H_
#define VEXA_SERVER_ADMIN_METRICS_ENDPOINT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "server/base/health.h"
#include "server/net/running_server.h"

namespace prometheus {
class Exposer;
}

namespace vexa::server {

class MetricsCollector;

class MetricsEndpoint {
 public:
  // Listens on `host` (an IP address) and `port` (0: a free one); nothing,
  // with the reason in *error, when it cannot. `version` goes into the
  // build information.
  static std::unique_ptr<MetricsEndpoint> Start(const std::string& host, uint16_t port,
                                                const Health& health, const std::string& version,
                                                std::string* error);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The port it listens on.
  uint16_t port() const { return port_; }

  // From now on /metrics shows `server`'s figures; null: none any more
  // (returns once no request reads the one before).
  void Attach(Server* server);

 private:
  MetricsEndpoint() = default;

  uint16_t port_ = 0;
  std::shared_ptr<MetricsCollector> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_METRICS_ENDPOINT_H_
