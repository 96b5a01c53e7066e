// `vexa-server migrate --from sqlite:PATH --to postgres:...`: an SQLite
// server's database copied whole into an empty PostgreSQL database, in one
// transaction, so the target holds all of it or nothing.
#ifndef VEXA_SERVER_ADMIN_COPY_DATABASE_H_
#define VEXA_SERVER_ADMIN_COPY_DATABASE_H_

#include <cstdint>
#include <string>

namespace vexa::server {

struct CopySummary {
  int64_t users = 0;
  int64_t contacts = 0;  // entries, one per side
  int64_t groups = 0;
  int64_t requests = 0;
  int64_t outbox = 0;
  int64_t broadcasts = 0;
};

// Copies users with their password records, profiles and data versions and
// the ids their groups go on from, contacts, groups, waiting requests (in
// their order), the outbox (with its ids), whether each account is disabled
// and the broadcasts with each user's place in them from the SQLite file at
// `sqlite_path` into the PostgreSQL database at `conninfo`, whose schema is
// brought up to date first. The source is brought to this program's schema
// as any command does, then read in one read transaction; no server may run
// on it. Refused, with nothing written, when the target already holds users
// or anything else of a server's. Online flags are not copied (nobody is
// online in a copy), nor unlocks and account changes waiting for a running
// server.
bool CopySqliteToPostgres(const std::string& sqlite_path, const std::string& conninfo,
                          CopySummary* summary, std::string* error);

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_COPY_DATABASE_H_
