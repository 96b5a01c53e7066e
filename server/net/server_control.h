// The answers of a running server to its control socket (control_socket.h):
//
//   status          version, uptime, connections (in all, logged in, not
//                   yet), chat messages (in all and a second over the last
//                   minute), and the database: whether the committer reads
//                   it, and how long that took
//   sessions        each connection: session id, user, peer, since, TLS
//                   version, bytes in and out
//   kick ID REASON  closes user ID's session with ChatEvent 111; REASON (the
//                   rest of the line) goes to the log
//
// Every reply is one JSON object: {"ok": true, ...} or {"ok": false,
// "error": "..."}. `vexa-server status|sessions|kick` show them as text.
//
// Threads: Answer and Tick on the control socket's thread.
#ifndef VEXA_SERVER_NET_SERVER_CONTROL_H_
#define VEXA_SERVER_NET_SERVER_CONTROL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "server/core/hub.h"
#include "server/net/connection_set.h"

namespace vexa::server {

struct ControlFacts {
  std::string version;                      // the program's
  std::string database;                     // as serve was given it
  std::function<size_t()> unauthenticated;  // connections not logged in
};

class ServerControl {
 public:
  // How long `status` waits for the committer to read the database.
  static constexpr std::chrono::milliseconds kDatabaseWait{2000};

  ServerControl(Hub& hub, ConnectionSet& connections, ControlFacts facts);

  std::string Answer(const std::string& request);
  // About once a second: samples the message count for the rate.
  void Tick();

 private:
  std::string Status();
  std::string Sessions();
  std::string Kick(const std::string& arguments);

  Hub& hub_;
  ConnectionSet& connections_;
  const ControlFacts facts_;
  const std::chrono::steady_clock::time_point started_;
  // (when, messages) a second apart, the last minute's.
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_SERVER_CONTROL_H_
