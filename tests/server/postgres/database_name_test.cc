// Which backend a --db value names, and what is handed to it.
#include "server/admin/database.h"

#include <gtest/gtest.h>

namespace vexa::server {
namespace {

TEST(DatabaseNameTest, EachFormNamesItsBackendAndLocation) {
  using Kind = DatabaseName::Kind;
  struct Case {
    const char* value;
    Kind kind;
    const char* location;
  } const cases[] = {
      {"vexa-server.db", Kind::kSqlite, "vexa-server.db"},
      {"/var/lib/vexa/server.db", Kind::kSqlite, "/var/lib/vexa/server.db"},
      {"sqlite:/var/lib/vexa/server.db", Kind::kSqlite, "/var/lib/vexa/server.db"},
      {"sqlite:postgres:odd", Kind::kSqlite, "postgres:odd"},
      {"postgres:host=db1 dbname=vexa", Kind::kPostgres, "host=db1 dbname=vexa"},
      {"postgres:service=vexa", Kind::kPostgres, "service=vexa"},
      {"postgresql://vexa@db1/vexa", Kind::kPostgres, "postgresql://vexa@db1/vexa"},
      {"postgres://vexa@db1,db2/vexa?target_session_attrs=read-write", Kind::kPostgres,
       "postgres://vexa@db1,db2/vexa?target_session_attrs=read-write"},
      {"./postgres:x", Kind::kSqlite, "./postgres:x"},
  };
  for (const Case& c : cases) {
    const DatabaseName name = ParseDatabaseName(c.value);
    EXPECT_EQ(name.kind, c.kind) << c.value;
    EXPECT_EQ(name.location, c.location) << c.value;
  }
}

}  // namespace
}  // namespace vexa::server
