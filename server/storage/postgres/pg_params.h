// The parameters of one prepared statement's execution, always sent in
// binary: each value is the bytes PostgreSQL's binary input reads for its
// type, so nothing a user sends is ever parsed as SQL or even as text.
#ifndef VEXA_SERVER_STORAGE_POSTGRES_PG_PARAMS_H_
#define VEXA_SERVER_STORAGE_POSTGRES_PG_PARAMS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::server::pg {

// The type OIDs of the types the server stores (fixed in PostgreSQL's
// catalogue, pg_type.dat).
enum PgType : unsigned {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt4 = 23,
  kText = 25,
  kTimestamptz = 1184,
  kInt8Array = 1016,  // int8[]
};

// PostgreSQL's timestamps count microseconds from 2000-01-01 00:00:00 UTC;
// this many lie between the Unix epoch and that day.
inline constexpr int64_t kPgEpochUnixMicros = 946684800LL * 1000000;

// Built by the caller, read by PgConnection during one call; not shared
// between threads.
class PgParams {
 public:
  PgParams& Int4(int32_t v);
  PgParams& Int8(int64_t v);
  PgParams& Bool(bool v);
  PgParams& Bytea(std::string_view bytes);
  // UTF-8 text; PostgreSQL checks the encoding and refuses invalid bytes.
  PgParams& Text(std::string_view text);
  // Microseconds since the Unix epoch.
  PgParams& TimestamptzMicros(int64_t unix_micros);
  PgParams& Null(PgType type);
  // A one-dimensional int8[] without NULLs (for `= ANY ($n)`).
  PgParams& Int8Array(const std::vector<int64_t>& values);

  int size() const { return static_cast<int>(types_.size()); }
  const unsigned* types() const { return types_.data(); }
  // Valid until the next Add; pointers into values_ (a null for NULL).
  const char* const* values();
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  PgParams& Add(PgType type, std::string bytes, bool null);

  std::vector<unsigned> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<const char*> pointers_;
};

}  // namespace vexa::server::pg

#endif  // VEXA_SERVER_STORAGE_POSTGRES_PG_PARAMS_H_
