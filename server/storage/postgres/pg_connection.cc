// The libpq connection: binary prepared statements, errors by SQLSTATE and
// the pipeline of a batch.
#include "server/storage/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace vexa::server::pg {
namespace {

// libpq calls this from inside its own C code: it must not throw.
void OnNotice(void* arg, const PGresult* result) {
  try {
    const char* message = PQresultErrorMessage(result);
    *static_cast<std::string*>(arg) = message ? message : "";
  } catch (...) {
    // Out of memory while copying a warning: dropping it is harmless.
  }
}

PgError Lost(std::string message) {
  return PgError{PgErrorKind::kConnectionLost, "", std::move(message)};
}

}  // namespace

std::unique_ptr<PgConnection> PgConnection::Open(const std::string& conninfo, PgError* error) {
  *error = {};
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr) {
    *error = Lost("out of memory connecting");
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    *error = Lost(message);
    return nullptr;
  }
  // Binary timestamps are int8 microseconds only with integer datetimes
  // (every server since 10 has them; an older build might not).
  const char* integer = PQparameterStatus(conn, "integer_datetimes");
  if (integer == nullptr || std::strcmp(integer, "on") != 0) {
    PQfinish(conn);
    *error = PgError{PgErrorKind::kOther, "", "the server does not keep integer timestamps"};
    return nullptr;
  }
  std::unique_ptr<PgConnection> c(new PgConnection(conn));
  PQsetNoticeReceiver(conn, OnNotice, &c->last_notice_);
  return c;
}

PgConnection::PgConnection(pg_conn* conn) : conn_(conn) {}

PgConnection::~PgConnection() {
  PQfinish(conn_);
}

bool PgConnection::alive() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK;
}

PgError PgConnection::ErrorOf(const pg_result* result) {
  PgError error;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* message = result ? PQresultErrorMessage(result) : nullptr;
  error.sqlstate = state ? state : "";
  error.message = message && *message ? message : PQerrorMessage(conn_);
  // Every error the server sends has a SQLSTATE; one without comes from
  // libpq itself (a failed read or write, a broken protocol state) and
  // leaves the connection of no further use.
  error.kind =
      error.sqlstate.empty() ? PgErrorKind::kConnectionLost : KindOfSqlstate(error.sqlstate);
  // Whatever the statement's own code, a connection that is gone is the
  // news the caller must act on.
  if (!alive()) error.kind = PgErrorKind::kConnectionLost;
  // A server that said it is ending (57P01) may not have closed the socket
  // yet: the connection is done with all the same.
  if (error.kind == PgErrorKind::kConnectionLost) broken_ = true;
  return error;
}

PgError PgConnection::ExecScript(std::string_view sql) {
  std::string text(sql);
  PgResult result(PQexec(conn_, text.c_str()));
  ExecStatusType status = PQresultStatus(result.get());
  if (result.get() == nullptr ||
      (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)) {
    return ErrorOf(result.get());
  }
  return {};
}

PgError PgConnection::Prepare(const std::string& name, std::string_view sql,
                              const std::vector<PgType>& types) {
  // The text with its parameter types: the same name must mean the same.
  std::string text(sql);
  for (PgType t : types) text += "\n-- $" + std::to_string(t);
  if (auto it = prepared_.find(name); it != prepared_.end()) {
    if (it->second == text) return {};
    return PgError{PgErrorKind::kOther, "", "statement " + name + " is prepared with another text"};
  }
  std::vector<Oid> oids(types.begin(), types.end());
  PgResult result(PQprepare(conn_, name.c_str(), std::string(sql).c_str(),
                            static_cast<int>(oids.size()), oids.empty() ? nullptr : oids.data()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return ErrorOf(result.get());
  prepared_.emplace(name, std::move(text));
  return {};
}

PgError PgConnection::Exec(const std::string& name, PgParams& params, PgResult* out) {
  PgResult result(PQexecPrepared(conn_, name.c_str(), params.size(), params.values(),
                                 params.lengths(), params.formats(), /*resultFormat=*/1));
  ExecStatusType status = PQresultStatus(result.get());
  if (result.get() == nullptr || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
    return ErrorOf(result.get());
  }
  if (out) *out = std::move(result);
  return {};
}

PgError PgConnection::FlushAll() {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) return {};
    if (r < 0) return Lost(PQerrorMessage(conn_));
    // The server may be blocked writing answers we have not read: read them
    // into libpq's buffer while waiting to write.
    pollfd fd{PQsocket(conn_), POLLIN | POLLOUT, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) return Lost(std::strerror(errno));
    if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) && PQconsumeInput(conn_) == 0) {
      return Lost(PQerrorMessage(conn_));
    }
  }
}

PgError PgConnection::Pipeline(std::vector<Step>& steps, bool keep_failed_transaction) {
  for (Step& step : steps) {
    step.error = {};
    step.result = PgResult();
    step.aborted = false;
  }
  if (steps.empty()) return {};
  if (PQenterPipelineMode(conn_) == 0) return ErrorOf(nullptr);
  // Non-blocking while sending, so a large batch cannot deadlock the two
  // sides on full socket buffers (FlushAll reads as it writes).
  PQsetnonblocking(conn_, 1);
  PgError first;
  size_t sent = 0;
  for (Step& step : steps) {
    if (PQsendQueryPrepared(conn_, step.name.c_str(), step.params.size(), step.params.values(),
                            step.params.lengths(), step.params.formats(), 1) == 0) {
      first = ErrorOf(nullptr);
      break;
    }
    ++sent;
  }
  // The sync goes even after a failed send: without it the server never
  // answers what was sent, and the connection could not leave the pipeline.
  bool synced = PQpipelineSync(conn_) == 1;
  if (first.ok() && !synced) first = ErrorOf(nullptr);
  PgError flushed = FlushAll();
  if (first.ok()) first = flushed;
  PQsetnonblocking(conn_, 0);
  if (before_read_) {
    std::function<void()> f = std::move(before_read_);
    before_read_ = nullptr;
    f();
  }

  if (!synced || !flushed.ok() || !alive()) {
    // Nothing more can be read in order: the connection is of no further use.
    broken_ = true;
    for (Step& step : steps) step.error = Lost(first.message);
    return Lost(first.message);
  }
  // Each sent step's results end with a null; then the sync's own result.
  for (size_t i = 0; i < sent; ++i) {
    Step& step = steps[i];
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      step.error = ErrorOf(nullptr);
      if (step.error.ok()) step.error = Lost("no answer");
    } else {
      PgResult result(raw);
      ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        step.result = std::move(result);
      } else if (status == PGRES_PIPELINE_ABORTED) {
        step.aborted = true;
        step.error = PgError{PgErrorKind::kOther, "", "skipped: an earlier statement failed"};
      } else {
        step.error = ErrorOf(raw);
      }
      // The null that ends this step's results.
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    }
    if (first.ok() && !step.error.ok() && !step.aborted) first = step.error;
    if (!alive() || step.error.kind == PgErrorKind::kConnectionLost) {
      // Whatever libpq made of the rest (it reports them as skipped), the
      // news is the lost connection; the outcome of the batch is unknown. A
      // server that said it is ending (57P01) may not have closed the socket
      // yet: the connection is done with all the same.
      broken_ = true;
      std::string message = step.error.ok() ? PQerrorMessage(conn_) : step.error.message;
      if (!step.error.ok()) step.error = Lost(message);
      for (size_t j = i + 1; j < steps.size(); ++j) {
        steps[j].aborted = true;
        steps[j].error = Lost(message);
      }
      return Lost(message);
    }
  }
  for (size_t i = sent; i < steps.size(); ++i) {
    steps[i].aborted = true;
    steps[i].error = first;
  }
  PgResult sync(PQgetResult(conn_));
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC && first.ok()) {
    first = ErrorOf(sync.get());
  }
  if (PQexitPipelineMode(conn_) == 0 && first.ok()) first = ErrorOf(nullptr);
  // A failure inside an explicit BEGIN leaves that transaction open and
  // failed after the sync; end it so the connection can be used again (what
  // it did is undone either way).
  if (!keep_failed_transaction && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    PgResult rollback(PQexec(conn_, "ROLLBACK"));
    if (PQresultStatus(rollback.get()) != PGRES_COMMAND_OK && first.ok()) {
      first = ErrorOf(rollback.get());
    }
  }
  return first;
}

}  // namespace vexa::server::pg
