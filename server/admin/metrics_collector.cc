// The metric families of /metrics, built at each scrape.
#include "server/admin/metrics_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "server/storage/committer.h"
#include "vexa/codes.h"

namespace vexa::server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A code and the word for it, as a label pair.
struct Named {
  uint32_t code;
  const char* name;
};

constexpr Named kLoginResults[] = {
    {VexaLoginStatus::Accepted, "accepted"},
    {VexaLoginStatus::WrongCredentials, "wrong_credentials"},
    {VexaLoginStatus::Malformed, "malformed"},
    {VexaLoginStatus::Throttled, "throttled"},
    {VexaLoginStatus::Unavailable, "unavailable"},
};
constexpr Named kChatRefusals[] = {
    {VexaChatEvent::NotContact, "not_contact"},   {VexaChatEvent::Malformed, "malformed"},
    {VexaChatEvent::RateLimited, "rate_limited"}, {VexaChatEvent::RecipientFull, "recipient_full"},
    {VexaChatEvent::NotStored, "not_stored"},
};
constexpr Named kContactAnswers[] = {
    {VexaContactAnswer::Accepted, "passed_on"},
    {VexaContactAnswer::Refused, "refused"},
    {VexaContactAnswer::NoSuchUser, "no_such_user"},
    {VexaContactAnswer::Yourself, "yourself"},
    {VexaContactAnswer::AlreadyContact, "already_contact"},
    {VexaContactAnswer::TooManyRequests, "too_many_requests"},
    {VexaContactAnswer::ListFull, "list_full"},
    {VexaContactAnswer::NotStored, "not_stored"},
};

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

ClientMetric Value(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

// A family of one unlabelled sample.
MetricFamily One(const char* name, const char* help, MetricType type, double value) {
  MetricFamily family = Family(name, help, type);
  family.metric.push_back(Value(type, value));
  return family;
}

template <size_t N, size_t M>
MetricFamily ByCode(const char* name, const char* help, const CounterByCode<N>& counters,
                    const Named (&codes)[M], const char* word) {
  MetricFamily family = Family(name, help, MetricType::Counter);
  for (const Named& named : codes) {
    family.metric.push_back(Value(MetricType::Counter,
                                  static_cast<double>(counters.Value(named.code)),
                                  {{"code", std::to_string(named.code)}, {word, named.name}}));
  }
  return family;
}

MetricFamily HistogramFamily(const char* name, const char* help, const Histogram& histogram) {
  MetricFamily family = Family(name, help, MetricType::Histogram);
  ClientMetric metric;
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= histogram.bounds(); ++i) {
    cumulative += histogram.bucket(i);
    ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound =
        i < histogram.bounds() ? histogram.bound(i) : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back(bucket);
  }
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = histogram.sum();
  family.metric.push_back(std::move(metric));
  return family;
}

// The process's resident memory, from /proc/self/statm (its second field,
// in pages); nothing where it cannot be read.
std::optional<double> ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  if (read != 2) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

MetricsCollector::MetricsCollector(const Health& health, std::string version)
    : health_(health), version_(std::move(version)), started_(UnixNow()) {}

void MetricsCollector::Attach(Server* server) {
  std::lock_guard<std::mutex> lock(mu_);
  server_ = server;
}

std::vector<MetricFamily> MetricsCollector::Collect() const {
  std::vector<MetricFamily> families;
  const auto gauge = [&](const char* name, const char* help, double value) {
    families.push_back(One(name, help, MetricType::Gauge, value));
  };
  const auto counter = [&](const char* name, const char* help, double value) {
    families.push_back(One(name, help, MetricType::Counter, value));
  };

  MetricFamily build = Family("vexa_build_info", "The server's version", MetricType::Gauge);
  build.metric.push_back(Value(MetricType::Gauge, 1, {{"version", version_}}));
  families.push_back(std::move(build));
  MetricFamily phase =
      Family("vexa_health", "The server's state, as /healthz tells it: 1 for the one it is in",
             MetricType::Gauge);
  for (const char* state : {"starting", "serving", "stopping", "database unreachable"}) {
    phase.metric.push_back(Value(
        MetricType::Gauge, std::string(health_.Describe()) == state ? 1 : 0, {{"state", state}}));
  }
  families.push_back(std::move(phase));

  gauge("process_start_time_seconds", "When serve began, in seconds since 1970", started_);
  counter("process_cpu_seconds_total", "CPU time the process has used, user and system",
          CpuSeconds());
  if (const std::optional<double> resident = ResidentBytes()) {
    gauge("process_resident_memory_bytes", "The process's resident memory", *resident);
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (server_ == nullptr) return families;
  Server& server = *server_;
  const ServerMetrics& counted = server.hub().metrics();
  const ServerFigures now = server.Figures();

  gauge("vexa_sessions", "Connections open now, logged in or not", now.sessions);
  gauge("vexa_sessions_logged_in", "Connections open now whose login was accepted", now.logged_in);
  gauge("vexa_sessions_not_logged_in",
        "Connections open now that have not logged in yet (the capped ones)", now.not_logged_in);
  families.push_back(ByCode("vexa_logins_total", "Logins answered, by the status of the answer",
                            counted.logins, kLoginResults, "result"));
  counter("vexa_connections_refused_total",
          "Connections closed unread as they came, over the caps on those not logged in",
          static_cast<double>(counted.connections_refused.Value()));
  counter("vexa_connections_evicted_total",
          "Connections not logged in closed because a newcomer from an address holding fewer "
          "took their place",
          static_cast<double>(counted.connections_evicted.Value()));

  counter("vexa_messages_taken_total",
          "Chat messages taken from clients to send on (whole, to a contact)",
          static_cast<double>(counted.messages_taken.Value()));
  counter("vexa_messages_routed_total", "Chat messages written to the recipient's session",
          static_cast<double>(counted.messages_routed.Value()));
  counter("vexa_messages_stored_total",
          "Chat messages stored durably for the recipient's next login",
          static_cast<double>(counted.messages_stored.Value()));
  families.push_back(ByCode("vexa_messages_refused_total",
                            "Chat messages refused, by the ChatEvent code the sender got",
                            counted.messages_refused, kChatRefusals, "reason"));
  families.push_back(ByCode("vexa_contact_requests_total",
                            "Contact requests, by the server's answer to the requester",
                            counted.contact_requests, kContactAnswers, "answer"));

  gauge("vexa_send_queue_bytes", "Bytes waiting to be written to clients, all sessions together",
        static_cast<double>(now.send_queue_bytes));
  gauge("vexa_memory_budget_used_bytes",
        "Bytes of messages on their way counted against the memory budget",
        static_cast<double>(now.budget_used));
  gauge("vexa_memory_budget_limit_bytes", "The memory budget (0: no bound)",
        static_cast<double>(now.budget_limit));

  const Committer::BatchFigures& batches = server.committer().figures();
  families.push_back(HistogramFamily("vexa_storage_batch_jobs",
                                     "Requests in each storage batch (one transaction, one sync)",
                                     batches.jobs));
  families.push_back(HistogramFamily("vexa_storage_batch_seconds",
                                     "Seconds from a storage batch's begin to its durable commit",
                                     batches.seconds));

  if (const std::optional<OutboxTotals> outbox = server.ReadOutboxTotals(kOutboxWait)) {
    gauge("vexa_outbox_messages", "Chat messages stored and waiting for their recipients",
          static_cast<double>(outbox->messages));
    gauge("vexa_outbox_bytes", "Bytes of the chat messages waiting for their recipients",
          static_cast<double>(outbox->bytes));
  }
  return families;
}

}  // namespace vexa::server
