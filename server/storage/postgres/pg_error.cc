// The kinds of PostgreSQL's SQLSTATEs that the storage layer acts on.
#include "server/storage/postgres/pg_error.h"

namespace vexa::server::pg {

PgErrorKind KindOfSqlstate(std::string_view sqlstate) {
  if (sqlstate == "40001") return PgErrorKind::kSerializationFailure;
  if (sqlstate == "40P01") return PgErrorKind::kDeadlock;
  if (sqlstate == "23505") return PgErrorKind::kUniqueViolation;
  // admin_shutdown, crash_shutdown, cannot_connect_now: the server is ending
  // or not yet taking sessions.
  if (sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return PgErrorKind::kConnectionLost;
  }
  if (sqlstate.size() == 5 && sqlstate.substr(0, 2) == "08") return PgErrorKind::kConnectionLost;
  return PgErrorKind::kOther;
}

const char* PgErrorKindName(PgErrorKind kind) {
  switch (kind) {
    case PgErrorKind::kNone:
      return "none";
    case PgErrorKind::kSerializationFailure:
      return "serialization failure";
    case PgErrorKind::kDeadlock:
      return "deadlock";
    case PgErrorKind::kUniqueViolation:
      return "unique violation";
    case PgErrorKind::kConnectionLost:
      return "connection lost";
    case PgErrorKind::kBadResult:
      return "unexpected result";
    case PgErrorKind::kOther:
      return "error";
  }
  return "error";
}

}  // namespace vexa::server::pg
