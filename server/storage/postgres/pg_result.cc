// Readers of binary results: each checks the column's type OID and the
// value's length before decoding.
#include "server/storage/postgres/pg_result.h"

#include <libpq-fe.h>

namespace vexa::server::pg {
namespace {

uint64_t ReadBigEndian(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

void PgResult::Clear::operator()(pg_result* r) const {
  PQclear(r);
}

PgResult::PgResult(pg_result* result) : result_(result) {}

int PgResult::rows() const {
  return result_ ? PQntuples(result_.get()) : 0;
}
int PgResult::columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}

int64_t PgResult::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  int64_t v = 0;
  for (; *n >= '0' && *n <= '9'; ++n) v = v * 10 + (*n - '0');
  return v;
}

PgError PgResult::CheckColumns(std::initializer_list<PgType> types) const {
  PgError error{PgErrorKind::kBadResult, "", ""};
  if (!result_) {
    error.message = "no result";
    return error;
  }
  if (columns() != static_cast<int>(types.size())) {
    error.message =
        "expected " + std::to_string(types.size()) + " columns, got " + std::to_string(columns());
    return error;
  }
  int col = 0;
  for (PgType type : types) {
    if (PQftype(result_.get(), col) != type || PQfformat(result_.get(), col) != 1) {
      error.message = "column " + std::to_string(col) + " (" + PQfname(result_.get(), col) +
                      ") has type " + std::to_string(PQftype(result_.get(), col)) + ", expected " +
                      std::to_string(type);
      return error;
    }
    ++col;
  }
  return {};
}

bool PgResult::IsNull(int row, int col) const {
  return !result_ || row < 0 || row >= rows() || col < 0 || col >= columns() ||
         PQgetisnull(result_.get(), row, col);
}

const char* PgResult::Value(int row, int col, PgType type, int size) const {
  if (IsNull(row, col)) return nullptr;
  if (PQftype(result_.get(), col) != type || PQfformat(result_.get(), col) != 1) return nullptr;
  if (size >= 0 && PQgetlength(result_.get(), row, col) != size) return nullptr;
  return PQgetvalue(result_.get(), row, col);
}

std::optional<int32_t> PgResult::Int4(int row, int col) const {
  const char* p = Value(row, col, kInt4, 4);
  if (!p) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(ReadBigEndian(p, 4)));
}

std::optional<int64_t> PgResult::Int8(int row, int col) const {
  const char* p = Value(row, col, kInt8, 8);
  if (!p) return std::nullopt;
  return static_cast<int64_t>(ReadBigEndian(p, 8));
}

std::optional<bool> PgResult::Bool(int row, int col) const {
  const char* p = Value(row, col, kBool, 1);
  if (!p) return std::nullopt;
  return *p != 0;
}

std::optional<std::string> PgResult::Bytea(int row, int col) const {
  const char* p = Value(row, col, kBytea, -1);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

std::optional<std::string> PgResult::Text(int row, int col) const {
  const char* p = Value(row, col, kText, -1);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

std::optional<int64_t> PgResult::TimestamptzMicros(int row, int col) const {
  const char* p = Value(row, col, kTimestamptz, 8);
  if (!p) return std::nullopt;
  int64_t pg = static_cast<int64_t>(ReadBigEndian(p, 8));
  // The infinities stay the extremes rather than wrapping.
  if (pg == INT64_MAX || pg == INT64_MIN) return pg;
  return static_cast<int64_t>(static_cast<uint64_t>(pg) +
                              static_cast<uint64_t>(kPgEpochUnixMicros));
}

}  // namespace vexa::server::pg
