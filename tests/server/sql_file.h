// SQL run straight on a database file, beside the server's own connection:
// for tests that set up what no Storage call can (an old schema, an id out
// of order).
#ifndef VEXA_TESTS_SERVER_SQL_FILE_H_
#define VEXA_TESTS_SERVER_SQL_FILE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace vexa::server::testing {

inline void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_SQL_FILE_H_
