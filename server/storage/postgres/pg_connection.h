// One libpq connection, owned: opened from a conninfo string or a
// postgresql:// URI, statements prepared once by name and run with binary
// parameters and binary results, and a pipeline that sends a batch's
// statements in one round trip.
//
// Threads: a PgConnection is used by one thread at a time (libpq's own rule);
// the caller serialises. Nothing here throws, and no libpq callback of ours
// can: the notice receiver only copies the message.
#ifndef VEXA_SERVER_STORAGE_POSTGRES_PG_CONNECTION_H_
#define VEXA_SERVER_STORAGE_POSTGRES_PG_CONNECTION_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/storage/postgres/pg_error.h"
#include "server/storage/postgres/pg_params.h"
#include "server/storage/postgres/pg_result.h"

struct pg_conn;

namespace vexa::server::pg {

class PgConnection {
 public:
  // Connects (blocking) to `conninfo`: "key=value ..." or a postgresql:// URI.
  // Null with `error` set when the server cannot be reached or refuses, or
  // when it does not count time in integer microseconds.
  static std::unique_ptr<PgConnection> Open(const std::string& conninfo, PgError* error);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Whether the connection is still up as far as libpq knows, and not left
  // mid-pipeline by a failure; a dead one is replaced, never reused.
  bool alive() const;

  // Runs `sql`, which may hold several statements, with no parameters: for
  // the program's own text only (DDL, BEGIN, COMMIT), never for input.
  PgError ExecScript(std::string_view sql);

  // Prepares `sql` under `name`, with parameters of `types` ($1, $2, ...).
  // Preparing a name again with the same text does nothing; with another
  // text it fails.
  PgError Prepare(const std::string& name, std::string_view sql, const std::vector<PgType>& types);

  // Runs the statement prepared as `name`; `result` (may be null) receives
  // its rows in binary.
  PgError Exec(const std::string& name, PgParams& params, PgResult* result);

  // One statement of a pipeline and, after Pipeline, what became of it.
  struct Step {
    std::string name;  // a prepared statement
    PgParams params;
    PgError error;         // set by Pipeline
    PgResult result;       // set by Pipeline when the statement ran
    bool aborted = false;  // an earlier step failed, so this one never ran
  };

  // Sends every step, then one sync, and reads all the answers: one round
  // trip for the batch. The steps share the sync's implicit transaction
  // unless they hold their own BEGIN/COMMIT: once one fails, the server
  // skips the rest up to the sync (their `aborted` is set) and what the
  // failed one's transaction did is rolled back (a failed explicit
  // transaction is ended by a ROLLBACK here, so the connection is usable
  // afterwards). The returned error is the first step's failure, or a lost
  // connection: then every step not answered is aborted with that error, and
  // whether the batch's transaction committed is unknown.
  //
  // With `keep_failed_transaction`, a failed explicit transaction is left
  // open and failed instead, for the caller to roll back to a savepoint of
  // its own or as a whole.
  PgError Pipeline(std::vector<Step>& steps, bool keep_failed_transaction = false);

  // Runs `f` once, in the next Pipeline, after everything is sent and
  // before any answer is read: a seam for tests of a lost answer.
  void BeforeReadingNextPipeline(std::function<void()> f) { before_read_ = std::move(f); }

  // The last notice (warning) the server sent, for the log.
  const std::string& last_notice() const { return last_notice_; }

  pg_conn* raw() const { return conn_; }

 private:
  explicit PgConnection(pg_conn* conn);
  // The error of a failed call: from `result` when it carries one, else from
  // the connection (a lost connection has no result or no SQLSTATE).
  // A lost connection is marked broken for good.
  PgError ErrorOf(const pg_result* result);
  // Writes everything libpq holds for the server, reading what arrives
  // meanwhile so neither side blocks on a full socket.
  PgError FlushAll();

  pg_conn* conn_;
  bool broken_ = false;                          // a pipeline could not be read to its end
  std::map<std::string, std::string> prepared_;  // name -> its SQL
  std::string last_notice_;
  std::function<void()> before_read_;
};

}  // namespace vexa::server::pg

#endif  // VEXA_SERVER_STORAGE_POSTGRES_PG_CONNECTION_H_
