// Runs scripts/pg-test-instance.sh and reads what it prints.
#include "tests/server/postgres/pg_instance.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vexa::testing {
namespace {

// Runs `command`, returning its stdout; `ok` is whether it exited 0.
std::string Run(const std::string& command, bool* ok) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *ok = false;
    return out;
  }
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *ok = pclose(pipe) == 0;
  return out;
}

// Returns the text after the first `key=` up to the end of its line, or to the end of the output
// when no newline follows. In "dir=/tmp/x\nport=5433\n", "port" matches at 11, the value starts at
// 16 and the newline is at 20, giving "5433".
std::string Field(const std::string& out, const std::string& key) {
  size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

std::unique_ptr<PgInstance> PgInstance::Start(std::string* error) {
  bool ok = false;
  std::string out =
      Run(std::string(VEXA_PG_INSTANCE_SCRIPT) + " start --watch " + std::to_string(getpid()), &ok);
  // The constructor is private, so std::make_unique could not be used here.
  std::unique_ptr<PgInstance> instance(new PgInstance);
  instance->dir_ = Field(out, "dir");
  // atoi gives 0 for a missing or non-numeric port, which the check below treats as a failed
  // start.
  instance->port_ = std::atoi(Field(out, "port").c_str());
  if (!ok || instance->dir_.empty() || instance->port_ == 0) {
    *error = "pg-test-instance.sh start failed: " + out;
    return nullptr;
  }
  return instance;
}

PgInstance::~PgInstance() {
  bool ok;
  Run(std::string(VEXA_PG_INSTANCE_SCRIPT) + " stop " + dir_, &ok);
}

bool PgInstance::Halt(bool immediate) {
  bool ok;
  Run(std::string(VEXA_PG_INSTANCE_SCRIPT) + " halt " + dir_ + (immediate ? " immediate" : ""),
      &ok);
  return ok;
}

bool PgInstance::Resume() {
  bool ok;
  Run(std::string(VEXA_PG_INSTANCE_SCRIPT) + " resume " + dir_, &ok);
  return ok;
}

// `dbname` goes in unquoted, so it must not contain spaces or quotes.
std::string PgInstance::Conninfo(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + dbname;
}

std::string PgInstance::Uri(const std::string& dbname) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + dbname;
}

PgInstance* SharedPgInstance() {
  // Destroyed at exit, which stops the server; the watchdog covers a crash.
  static std::string error;
  // Start runs once per program: after a failure the pointer stays null, and each later call fails
  // its own test with the same message instead of retrying.
  static std::unique_ptr<PgInstance> instance = PgInstance::Start(&error);
  if (!instance) ADD_FAILURE() << error;
  return instance.get();
}

std::string FreshDatabase() {
  static std::atomic<int> next{0};
  PgInstance* instance = SharedPgInstance();
  if (!instance) return "";
  std::string name = "t" + std::to_string(next++);
  // Connects to the default "postgres" database to create the new one. A failed connection needs
  // no check of its own: PQexec then yields a status other than PGRES_COMMAND_OK.
  PGconn* conn = PQconnectdb(instance->Conninfo().c_str());
  // The name is ours (t and a number), never input.
  PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // The message belongs to `conn`, so it is read before PQfinish.
  if (!ok) ADD_FAILURE() << "CREATE DATABASE " << name << ": " << PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
  return ok ? instance->Conninfo(name) : "";
}

}  // namespace vexa::testing
