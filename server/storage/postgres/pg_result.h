// One statement's result in binary format, owning its PGresult, with readers
// for the types the server stores. A reader checks the column's type and the
// value's length and gives nothing (std::nullopt) for NULL or for a value
// that is not of the type asked for; CheckColumns states a result's shape
// once so a caller can tell a NULL from a mistake.
#ifndef VEXA_SERVER_STORAGE_POSTGRES_PG_RESULT_H_
#define VEXA_SERVER_STORAGE_POSTGRES_PG_RESULT_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "server/storage/postgres/pg_error.h"
#include "server/storage/postgres/pg_params.h"

struct pg_result;

namespace vexa::server::pg {

class PgResult {
 public:
  PgResult() = default;
  // Takes ownership of `result` (may be null).
  explicit PgResult(pg_result* result);

  int rows() const;
  int columns() const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  int64_t affected() const;

  // Ok when the result has exactly these column types, in this order.
  PgError CheckColumns(std::initializer_list<PgType> types) const;

  bool IsNull(int row, int col) const;
  std::optional<int32_t> Int4(int row, int col) const;
  std::optional<int64_t> Int8(int row, int col) const;
  std::optional<bool> Bool(int row, int col) const;
  std::optional<std::string> Bytea(int row, int col) const;
  std::optional<std::string> Text(int row, int col) const;
  // Microseconds since the Unix epoch. PostgreSQL's infinities (the int8
  // extremes) come through as they are.
  std::optional<int64_t> TimestamptzMicros(int row, int col) const;

  pg_result* get() const { return result_.get(); }

 private:
  // The value's bytes when it is present, of `type` and `size` bytes long
  // (size < 0: any length).
  const char* Value(int row, int col, PgType type, int size) const;

  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

}  // namespace vexa::server::pg

#endif  // VEXA_SERVER_STORAGE_POSTGRES_PG_RESULT_H_
