// The exposer behind `serve --metrics`, and /healthz answered from civetweb's
// request callback before the exposer looks for a collectable.
#include "server/admin/metrics_endpoint.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "server/admin/metrics_collector.h"

namespace vexa::server {
namespace {

constexpr const char kHealthPath[] = "/healthz";

// The health each endpoint answers for, by the port it listens on: civetweb
// hands its request callback the connection alone, and the exposer keeps
// its server to itself, so the port is what tells one endpoint from another.
std::mutex health_mu;
std::map<int, const Health*>& HealthByPort() {
  static auto* by_port = new std::map<int, const Health*>;  // guarded by health_mu
  return *by_port;
}

// civetweb's begin_request: /healthz is answered here (nonzero: handled);
// everything else goes on to the exposer (0).
int AnswerHealth(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (request == nullptr || request->local_uri == nullptr ||
      std::strcmp(request->local_uri, kHealthPath) != 0) {
    return 0;
  }
  bool ok = false;
  const char* state = "starting";  // before the endpoint knows its health
  {
    std::lock_guard<std::mutex> lock(health_mu);
    const auto found = HealthByPort().find(request->server_port);
    if (found != HealthByPort().end()) {
      ok = found->second->ok();
      state = found->second->Describe();
    }
  }
  const int status = ok ? 200 : 503;
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Length: %zu\r\n"
            "Connection: close\r\n"
            "\r\n"
            "%s\n",
            status, ok ? "OK" : "Service Unavailable", std::strlen(state) + 1, state);
  return status;
}

}  // namespace

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& host, uint16_t port,
                                                        const Health& health,
                                                        const std::string& version,
                                                        std::string* error) {
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
  const bool v6 = host.find(':') != std::string::npos;
  const std::string address =
      (v6 ? "[" + host + "]" : host) + ":" + std::to_string(static_cast<unsigned>(port));
  CivetCallbacks callbacks;
  callbacks.begin_request = AnswerHealth;
  try {
    // civetweb copies the callbacks; two threads answer requests, as the
    // scrapes of one or two monitors need.
    endpoint->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2"}, &callbacks);
  } catch (const std::exception& e) {
    *error = "cannot serve metrics on " + address + ": " + e.what();
    return nullptr;
  }
  const std::vector<int> ports = endpoint->exposer_->GetListeningPorts();
  if (ports.empty()) {
    *error = "cannot serve metrics on " + address + ": not listening";
    return nullptr;
  }
  endpoint->port_ = static_cast<uint16_t>(ports.front());
  {
    std::lock_guard<std::mutex> lock(health_mu);
    HealthByPort()[ports.front()] = &health;
  }
  endpoint->collector_ = std::make_shared<MetricsCollector>(health, version);
  endpoint->exposer_->RegisterCollectable(endpoint->collector_);
  return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
  // The exposer's threads end first: no request reads the health after.
  exposer_.reset();
  std::lock_guard<std::mutex> lock(health_mu);
  HealthByPort().erase(port_);
}

void MetricsEndpoint::Attach(Server* server) {
  collector_->Attach(server);
}

}  // namespace vexa::server
