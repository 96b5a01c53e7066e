// Accounts and contacts of the benchmark, for each server (see provision.h).
#include "bench/server/provision.h"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include "server/admin/admin.h"
#include "server/core/password_hash.h"
#include "server/storage/sqlite/sqlite_storage.h"

namespace vexa::bench {

void ProvisionVexa(const std::filesystem::path& db, const Population& population,
                   const std::string& password) {
  std::unique_ptr<server::Storage> storage = server::OpenSqliteStorage(db.string());
  const server::PasswordRecord hash = server::HashPassword(password);
  server::ContactHead head;
  head.since = uint32_t(std::time(nullptr));
  storage->BeginBatch();
  try {
    for (const uint32_t id : population.Users()) {
      if (!storage->AddUser(server::MakeProfile(id, "u" + std::to_string(id)), hash)) {
        throw std::runtime_error("account " + std::to_string(id) + " exists already");
      }
    }
    for (const auto& [a, b] : population.Contacts()) {
      storage->AddContact(a, b, head);
      storage->AddContact(b, a, head);
    }
    // Every account's contacts changed once.
    for (const uint32_t id : population.Users()) storage->RaiseDataVersion(id);
    storage->CommitBatch();
  } catch (...) {
    storage->AbortBatch();
    throw;
  }
}

void WriteLists(const std::filesystem::path& dir, const Population& population) {
  std::ofstream users(dir / "users.txt");
  for (const uint32_t id : population.Users()) users << id << '\n';
  std::ofstream contacts(dir / "contacts.txt");
  for (const auto& [a, b] : population.Contacts()) contacts << a << ' ' << b << '\n';
  if (!users || !contacts) throw std::runtime_error("cannot write the account lists");
}

}  // namespace vexa::bench
