// What a failed PostgreSQL call reports: the kind the storage layer acts on
// (run the step again, a duplicate, reconnect) with the server's SQLSTATE and
// message kept for the log.
#ifndef VEXA_SERVER_STORAGE_POSTGRES_PG_ERROR_H_
#define VEXA_SERVER_STORAGE_POSTGRES_PG_ERROR_H_

#include <string>
#include <string_view>

namespace vexa::server::pg {

enum class PgErrorKind {
  kNone,                  // no error
  kSerializationFailure,  // 40001: the transaction may be run again
  kDeadlock,              // 40P01: the transaction may be run again
  kUniqueViolation,       // 23505: the row is there already
  kConnectionLost,        // the connection is gone (or the server is ending it)
  kBadResult,             // the result does not have the columns the caller reads
  kOther,                 // any other failure of the statement
};

struct PgError {
  PgErrorKind kind = PgErrorKind::kNone;
  std::string sqlstate;  // five characters, or empty when the server sent none
  std::string message;

  bool ok() const { return kind == PgErrorKind::kNone; }
  // A failure after which the same transaction, run again, may succeed.
  bool retryable() const {
    return kind == PgErrorKind::kSerializationFailure || kind == PgErrorKind::kDeadlock;
  }
};

// The kind of a SQLSTATE. Class 08 (connection exception) and the server's
// own shutdown codes (57P01..57P03) are a lost connection: the session on
// the server is over either way.
PgErrorKind KindOfSqlstate(std::string_view sqlstate);

const char* PgErrorKindName(PgErrorKind kind);

}  // namespace vexa::server::pg

#endif  // VEXA_SERVER_STORAGE_POSTGRES_PG_ERROR_H_
