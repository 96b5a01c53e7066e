# Writes a C++ source holding the PostgreSQL migrations as text, one entry per
# file, numbered by the file's NNNN_ prefix, which must run 1, 2, 3, ...
# with no gap. Run by the build (cmake -P) with OUT, the source to write, and
# SOURCES, the .sql files in order, separated by '|'.
string(REPLACE "|" ";" files "${SOURCES}")
set(entries "")
set(expected 1)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(NOT name MATCHES "^([0-9][0-9][0-9][0-9])_[a-z0-9_]+\\.sql$")
    message(FATAL_ERROR "${name}: a migration is named NNNN_words.sql")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  if(NOT version EQUAL expected)
    message(FATAL_ERROR "${name}: migration ${expected} expected here")
  endif()
  file(READ "${file}" sql)
  if(sql MATCHES "\\)vexa_sql\"")
    message(FATAL_ERROR "${name}: holds the literal's end marker")
  endif()
  string(APPEND entries "    {${version}, R\"vexa_sql(${sql})vexa_sql\"},\n")
  math(EXPR expected "${expected} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from server/storage/postgres/migrations by the build; do not edit.
#include \"server/storage/postgres/migrations.h\"

namespace vexa::server::pg {
namespace {

constexpr Migration kMigrations[] = {
${entries}};

}  // namespace

std::span<const Migration> SchemaMigrations() { return kMigrations; }

}  // namespace vexa::server::pg
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
