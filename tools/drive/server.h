// The reference server, vexa-server, as its own process for the demo and the
// end-to-end tests: a fresh database in a directory of the caller's, users
// added through its administration commands, `serve` on a free loopback port.
//
// Everything a client of this server needs from its environment (the
// transport's settings) comes from ClientEnvironment(), so the demo and every
// test start servers and clients in one way.
#ifndef VEXA_TOOLS_DRIVE_SERVER_H_
#define VEXA_TOOLS_DRIVE_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/drive/process.h"

namespace vexa::drive {

class Server {
 public:
  // The database and the server's log go into dir, which must exist.
  Server(std::string binary, std::string dir);
  ~Server();

  // Adds a user (name in UTF-8) to the database; works before Start and while
  // the server runs.
  bool AddUser(uint32_t id, const std::string& name, const std::string& password,
               std::string* error);
  // Stores a system message (UTF-8) for a user.
  bool SendSystemMessage(uint32_t to, const std::string& text, std::string* error);

  // Starts `serve` on 127.0.0.1, port 0, over TLS with a certificate of the
  // directory's own local authority (`tls init`, the first time), and reads
  // the port it took.
  bool Start(std::string* error);
  // SIGTERM and the exit status (0 for a clean stop); -1 if it would not stop.
  int Stop();
  // SIGKILL: the server is gone at once, as after a crash.
  void Kill();
  bool running() const { return process_ != nullptr; }

  // "127.0.0.1:PORT" of the running server.
  const std::string& endpoint() const { return endpoint_; }
  const std::string& database() const { return database_; }
  const std::string& log_path() const { return log_; }

  // NAME=value entries for every client process of this server.
  std::vector<std::string> ClientEnvironment() const;

 private:
  // Runs an administration command to its end (bounded).
  bool Admin(std::vector<std::string> args, std::string* error);

  std::string binary_;
  std::string dir_;
  std::string database_;
  std::string log_;
  std::string settings_;  // the clients' sockhub.conf: trust the server's authority
  std::string endpoint_;
  std::unique_ptr<Process> process_;
  int admin_runs_ = 0;
};

}  // namespace vexa::drive

#endif  // VEXA_TOOLS_DRIVE_SERVER_H_
