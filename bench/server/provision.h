// The benchmark's accounts, written where each server keeps them: for
// vexa-server through its own storage interface, in one transaction (adding
// 15,000 accounts and 10,000 contacts with `vexa-server user add` and contact
// requests over the wire would take longer than the benchmark); for the XMPP
// server as the lists that prosody-setup.sh turns into prosody's files.
#ifndef VEXA_BENCH_SERVER_PROVISION_H_
#define VEXA_BENCH_SERVER_PROVISION_H_

#include <filesystem>
#include <string>

#include "bench/server/population.h"

namespace vexa::bench {

// Creates the database at `db` with every account of `population` (named
// "u<ID>", all with `password`) and every contact, on both sides, in group 0.
// All accounts share one salted hash of the password, computed once: the
// server checks a login against it exactly as against a hash of its own.
// Throws on failure.
void ProvisionVexa(const std::filesystem::path& db, const Population& population,
                   const std::string& password);

// Writes `dir`/users.txt (one id a line) and `dir`/contacts.txt (two ids a
// line) for prosody-setup.sh.
void WriteLists(const std::filesystem::path& dir, const Population& population);

}  // namespace vexa::bench

#endif  // VEXA_BENCH_SERVER_PROVISION_H_
