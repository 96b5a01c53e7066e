// Parameters in PostgreSQL's binary wire form: integers big-endian, bool one
// byte, bytea and text as their bytes, timestamptz as int8 microseconds from
// PostgreSQL's epoch.
#include "server/storage/postgres/pg_params.h"

namespace vexa::server::pg {
namespace {

std::string BigEndian(uint64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

}  // namespace

PgParams& PgParams::Add(PgType type, std::string bytes, bool null) {
  types_.push_back(type);
  lengths_.push_back(null ? 0 : static_cast<int>(bytes.size()));
  formats_.push_back(1);
  nulls_.push_back(null);
  values_.push_back(std::move(bytes));
  return *this;
}

PgParams& PgParams::Int4(int32_t v) {
  return Add(kInt4, BigEndian(static_cast<uint32_t>(v), 4), false);
}
PgParams& PgParams::Int8(int64_t v) {
  return Add(kInt8, BigEndian(static_cast<uint64_t>(v), 8), false);
}
PgParams& PgParams::Bool(bool v) {
  return Add(kBool, std::string(1, v ? '\1' : '\0'), false);
}
PgParams& PgParams::Bytea(std::string_view bytes) {
  return Add(kBytea, std::string(bytes), false);
}
PgParams& PgParams::Text(std::string_view text) {
  return Add(kText, std::string(text), false);
}
PgParams& PgParams::TimestamptzMicros(int64_t unix_micros) {
  // Wraps like the int8 it is sent as; callers hold times far from the ends.
  uint64_t pg = static_cast<uint64_t>(unix_micros) - static_cast<uint64_t>(kPgEpochUnixMicros);
  return Add(kTimestamptz, BigEndian(pg, 8), false);
}
PgParams& PgParams::Int8Array(const std::vector<int64_t>& values) {
  // array_recv's form: dimensions, a has-NULLs flag, the element type, then
  // each dimension's length and lower bound, then each element with its
  // length. An empty array has no dimensions.
  std::string out;
  out += BigEndian(values.empty() ? 0 : 1, 4);
  out += BigEndian(0, 4);
  out += BigEndian(kInt8, 4);
  if (!values.empty()) {
    out += BigEndian(values.size(), 4);
    out += BigEndian(1, 4);
  }
  for (const int64_t v : values) {
    out += BigEndian(8, 4);
    out += BigEndian(static_cast<uint64_t>(v), 8);
  }
  return Add(kInt8Array, std::move(out), false);
}
PgParams& PgParams::Null(PgType type) {
  return Add(type, std::string(), true);
}

const char* const* PgParams::values() {
  pointers_.clear();
  for (size_t i = 0; i < values_.size(); ++i) {
    // An empty bytea or text is a zero-length value, not NULL: any non-null
    // pointer will do.
    pointers_.push_back(nulls_[i] ? nullptr : values_[i].data());
  }
  return pointers_.data();
}

}  // namespace vexa::server::pg
