// The reference server, vexa-server, as its own process: a fresh database in
// a directory of the caller's, users added through its administration
// commands, `serve` on a free loopback port over TLS with a certificate of the
// directory's own local authority. The demo, the tests of vexa and the
// end-to-end tests of the library all start their servers through this class,
// so the server and its TLS are set up in one way.
//
// Everything a client of this server needs from its environment (the
// transport's settings, trusting that authority) comes from
// ClientEnvironment(), for client processes, or UseClientEnvironment(), for
// clients in this process.
#ifndef VEXA_TOOLS_DRIVE_SERVER_H_
#define VEXA_TOOLS_DRIVE_SERVER_H_

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

  // Makes the directory's local authority and the server's certificate
  // (`vexa-server tls init`, once per directory) and the clients' settings
  // file that trusts it. Start does it when it has not been done.
  bool InitTls(std::string* error);
  // The authority's certificate, for a client that is given it directly.
  std::string ca_file() const { return pki_ + "/ca.pem"; }

  // Starts `serve` on 127.0.0.1, port 0, over TLS, with `extra` arguments
  // after ours, and reads the port it took. Again after a stop: the same
  // database and certificate, a new port.
  bool Start(std::string* error, const std::vector<std::string>& extra = {});
  // Sends the signal and waits (bounded) for the end: the exit status (0 for
  // a clean stop after SIGTERM; 128 + the signal when it killed the server),
  // or -1 when the server would not stop and was killed.
  int Stop(int signal = SIGTERM, double seconds = 20);
  // SIGKILL: the server is gone at once, as after a crash.
  void Kill();
  bool running() const { return process_ != nullptr; }
  // The running server's process id, -1 when it does not run.
  pid_t pid() const { return process_ != nullptr ? process_->pid() : -1; }

  // "127.0.0.1:PORT" of the running server, and its port.
  const std::string& endpoint() const { return endpoint_; }
  uint16_t port() const { return port_; }
  const std::string& database() const { return database_; }
  // Another database than dir/server.db (any `--db` value); before Start and
  // the commands.
  void set_database(std::string database) { database_ = std::move(database); }
  const std::string& log_path() const { return log_; }
  // Everything the server and its administration commands have logged so far.
  std::string Log() const;

  // NAME=value entries for every client process of this server.
  std::vector<std::string> ClientEnvironment() const;
  // Sets ClientEnvironment() in this process, for clients made from then on.
  void UseClientEnvironment() const;

 private:
  // Runs an administration command to its end (bounded).
  bool Admin(std::vector<std::string> args, std::string* error);

  std::string binary_;
  std::string dir_;
  std::string database_;
  std::string log_;
  std::string pki_;       // the local authority and the server's certificate
  std::string settings_;  // the clients' sockhub.conf: trust the server's authority
  bool tls_ready_ = false;
  std::string endpoint_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  int admin_runs_ = 0;
};

}  // namespace vexa::drive

#endif  // VEXA_TOOLS_DRIVE_SERVER_H_
