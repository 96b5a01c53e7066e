// The reference server as its own process, for end-to-end tests: the server
// as tools/drive starts it for the demo and the tests of vexa (a fresh
// database in a directory of the test's, `serve` over TLS on a free loopback
// port), with the administration commands' output, and statuses as these
// tests read them. Also plain child processes for the tests. Every wait is
// bounded.
#ifndef VEXA_TESTS_E2E_SERVER_PROCESS_H_
#define VEXA_TESTS_E2E_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/drive/process.h"
#include "tools/drive/server.h"

namespace vexa::testing {

// Runs a program to its end with `input` on its standard input; returns its
// exit status (-1 when it could not run or was killed), its output in *out.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
               std::string* out = nullptr, std::string* err = nullptr);

// A program running beside the test, its standard input and output piped:
// lines are read with a bound; closing its input or a signal ends it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv);
  // The next line without its line feed, or false at the timeout or the end.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one equals `line`; false at the timeout or the end.
  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the signal (0: none), then ends the child's input, and waits
  // (bounded) for the end; the exit status as for ServerProcess::Stop.
  int Stop(int signal);

 private:
  std::unique_ptr<drive::Process> process_;
};

class ServerProcess {
 public:
  // The database lives in `dir`, which must exist.
  explicit ServerProcess(std::filesystem::path dir);
  ~ServerProcess() = default;  // kills a server still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::filesystem::path db() const { return server_.database(); }
  // Serve and administer another database (any `--db` value) than the
  // SQLite file in the directory.
  void UseDatabase(const std::string& database) { server_.set_database(database); }

  // `vexa-server ARGS... --db DB`, to its end; returns the exit status.
  int Admin(std::vector<std::string> args, const std::string& input = "",
            std::string* out = nullptr, std::string* err = nullptr);
  // `user add` with the password in a file; true on success.
  bool AddUser(uint32_t id, const std::string& name, const std::string& password);

  // Makes a local authority and the server's certificate in the directory
  // (`vexa-server tls init`) and the clients' settings that trust it (Start
  // does it too, when it has not been done).
  bool InitTls();
  // The authority a client must trust (ca.pem), once InitTls has run.
  std::filesystem::path ca_file() const { return server_.ca_file(); }
  // Points this process's transport (SOCKHUB_CONF) at settings that trust it.
  void UseClientSettings() const { server_.UseClientEnvironment(); }

  // Starts `serve` over TLS on 127.0.0.1:0 with the extra arguments and waits
  // for its first line; false when it does not come (first_line() says why).
  bool Start(const std::vector<std::string>& extra = {});
  uint16_t port() const { return server_.port(); }
  std::string first_line() const { return first_line_; }
  bool running() const { return server_.running(); }
  pid_t pid() const { return server_.pid(); }
  // Sends the signal and waits (bounded) for the end; returns the exit
  // status, or -signal when killed by a signal, or -1000 on timeout.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the server has logged so far.
  std::string Log() const { return server_.Log(); }

 private:
  drive::Server server_;
  std::string first_line_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_E2E_SERVER_PROCESS_H_
