// The control requests' answers, as JSON (nlohmann/json).
#include "server/net/server_control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "server/cluster/router.h"

namespace vexa::server {
namespace {

using Json = nlohmann::json;

// A reply as one line. Texts that are not UTF-8 (a request's words echoed
// back) are written with replacement characters rather than throwing.
std::string Dump(const Json& reply) {
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Refused(const std::string& error) {
  return Dump(Json{{"ok", false}, {"error", error}});
}

// What one read of the database through the committer found: whether it
// came back within the wait, and whether it was durable (read without an
// error of the storage).
struct DatabaseProbe {
  bool answered = false;
  bool ok = false;
  double milliseconds = 0;
};

DatabaseProbe ProbeDatabase(Committer& committer, std::chrono::milliseconds wait) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  auto shared = std::make_shared<Shared>();
  const auto begun = std::chrono::steady_clock::now();
  committer.Submit([](Storage& storage) { storage.LastBroadcastId(); },
                   [shared](bool durable) {
                     std::lock_guard<std::mutex> lock(shared->mu);
                     shared->done = true;
                     shared->ok = durable;
                     shared->cv.notify_all();
                   });
  DatabaseProbe probe;
  std::unique_lock<std::mutex> lock(shared->mu);
  probe.answered = shared->cv.wait_for(lock, wait, [&] { return shared->done; });
  probe.ok = shared->ok;
  probe.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
  return probe;
}

}  // namespace

ServerControl::ServerControl(Hub& hub, ConnectionSet& connections, ControlFacts facts)
    : hub_(hub),
      connections_(connections),
      facts_(std::move(facts)),
      started_(std::chrono::steady_clock::now()) {
  samples_.emplace_back(started_, hub_.messages());
}

void ServerControl::Tick() {
  const auto now = std::chrono::steady_clock::now();
  samples_.emplace_back(now, hub_.messages());
  while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(60)) {
    samples_.pop_front();
  }
}

std::string ServerControl::Answer(const std::string& request) {
  const size_t space = request.find(' ');
  const std::string verb = request.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : request.substr(space + 1);
  try {
    if (verb == "status" && rest.empty()) return Status();
    if (verb == "sessions" && rest.empty()) return Sessions();
    if (verb == "kick") return Kick(rest);
  } catch (const std::exception& e) {
    return Refused(e.what());
  }
  return Refused("unknown request: " + verb);
}

std::string ServerControl::Status() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t messages = hub_.messages();
  const auto& [then, before] = samples_.front();
  const double span = std::chrono::duration<double>(now - then).count();
  const size_t connections = connections_.size();
  const size_t logged_in = hub_.router().OnlineUsers().size();
  const DatabaseProbe probe = ProbeDatabase(hub_.committer(), kDatabaseWait);
  Json reply{
      {"ok", true},
      {"version", facts_.version},
      {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()},
      {"connections", connections},
      {"logged_in", logged_in},
      {"not_logged_in", facts_.unauthenticated ? facts_.unauthenticated() : 0},
      {"messages", messages},
      {"messages_per_second", span > 0 ? static_cast<double>(messages - before) / span : 0.0},
      {"rate_seconds", span},
      {"database",
       {{"path", facts_.database},
        {"state", !probe.answered ? "not answering"
                  : probe.ok      ? "ok"
                                  : "failing"},
        {"read_milliseconds", probe.milliseconds}}}};
  return Dump(reply);
}

std::string ServerControl::Sessions() {
  std::vector<ConnectionInfo> infos;
  connections_.ForEach([&](ConnectionControl& c) { infos.push_back(c.Describe()); });
  std::sort(infos.begin(), infos.end(), [](const ConnectionInfo& a, const ConnectionInfo& b) {
    return a.since != b.since ? a.since < b.since : a.peer < b.peer;
  });
  Json sessions = Json::array();
  for (const ConnectionInfo& info : infos) {
    sessions.push_back({{"session", info.id},
                        {"user", info.user},
                        {"peer", info.peer},
                        {"since", info.since},
                        {"protocol", info.protocol},
                        {"bytes_in", info.bytes_in},
                        {"bytes_out", info.bytes_out}});
  }
  return Dump(Json{{"ok", true}, {"sessions", std::move(sessions)}});
}

std::string ServerControl::Kick(const std::string& arguments) {
  const size_t space = arguments.find(' ');
  const std::string id_text = arguments.substr(0, space);
  const std::string reason = space == std::string::npos ? "" : arguments.substr(space + 1);
  uint64_t user = 0;
  bool digits = !id_text.empty() && id_text.size() <= 10;
  for (const char c : id_text) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) user = user * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || user == 0 || user > UINT32_MAX) return Refused("kick needs a user id");
  const uint32_t id = static_cast<uint32_t>(user);
  if (!hub_.router().Close(id, CloseReason::kOperator)) {
    return Refused("user " + std::to_string(id) + " is not online");
  }
  // The reason is the operator's text: logged as it came, cut to a line.
  VEXA_LOG(hub_.log(), kInfo, "user %u: session closed by the operator (%.200s)", id,
           reason.empty() ? "no reason given" : reason.c_str());
  return Dump(Json{{"ok", true}, {"user", id}});
}

}  // namespace vexa::server
