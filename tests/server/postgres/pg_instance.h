// A private PostgreSQL server for a test program, made and removed by
// scripts/pg-test-instance.sh: its own cluster in a temporary directory on a
// free loopback port, run as the unprivileged postgres user under root. A
// watchdog removes it if the test program dies without its destructor.
#ifndef VEXA_TESTS_SERVER_POSTGRES_PG_INSTANCE_H_
#define VEXA_TESTS_SERVER_POSTGRES_PG_INSTANCE_H_

#include <memory>
#include <string>

namespace vexa::testing {

class PgInstance {
 public:
  // Starts one (blocking, a few seconds). Null with `error` set on failure.
  static std::unique_ptr<PgInstance> Start(std::string* error);
  // Stops the server and removes its directory.
  ~PgInstance();
  PgInstance(const PgInstance&) = delete;
  PgInstance& operator=(const PgInstance&) = delete;

  // A conninfo for the superuser on database `dbname`.
  std::string Conninfo(const std::string& dbname = "postgres") const;
  // The same as a postgresql:// URI.
  std::string Uri(const std::string& dbname = "postgres") const;
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }

  // Stops the server (fast shutdown, or with `immediate` as a crash would)
  // but keeps the directory: connections to it are lost.
  bool Halt(bool immediate = false);
  // Starts the halted server again on the same port.
  bool Resume();

 private:
  PgInstance() = default;
  std::string dir_;
  int port_ = 0;
};

// The instance shared by every test of the program, started by the first
// call and stopped when the program ends. Fails the calling test (and
// returns null) if it cannot be started.
PgInstance* SharedPgInstance();

// A new, empty database on the shared instance, for one test; returns its
// conninfo. Each call gives a database of its own.
std::string FreshDatabase();

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SERVER_POSTGRES_PG_INSTANCE_H_
