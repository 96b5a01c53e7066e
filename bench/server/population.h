// Who the server benchmark's accounts are, the same on every server it runs
// against: their ids, who is whose contact, and the counts of each scenario.
//
//   1                 the account with many contacts (the login figures)
//   2, 3              the chatting pair
//   1001 ...          the library clients chatting in pairs (1001 with 1002, ...)
//   100001 ...        the raw sessions of the load generator, in pairs
//                     (100001 with 100002, ...)
//   200001 ...        the contacts of account 1; they never log in
#ifndef VEXA_BENCH_SERVER_POPULATION_H_
#define VEXA_BENCH_SERVER_POPULATION_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace vexa::bench {

inline constexpr uint32_t kHubUser = 1;
inline constexpr uint32_t kPairFirst = 2;
inline constexpr uint32_t kClientFirst = 1001;
inline constexpr uint32_t kLoadFirst = 100001;
inline constexpr uint32_t kHubContactFirst = 200001;

struct Population {
  uint32_t hub_contacts = 5000;  // contacts of account 1
  uint32_t clients = 200;        // library clients, an even number
  uint32_t sessions = 10000;     // raw sessions, an even number

  // Every account id, ascending.
  std::vector<uint32_t> Users() const {
    std::vector<uint32_t> ids{kHubUser, kPairFirst, kPairFirst + 1};
    for (uint32_t i = 0; i < clients; ++i) ids.push_back(kClientFirst + i);
    for (uint32_t i = 0; i < sessions; ++i) ids.push_back(kLoadFirst + i);
    for (uint32_t i = 0; i < hub_contacts; ++i) ids.push_back(kHubContactFirst + i);
    return ids;
  }

  // Every contact, once per pair of accounts (each is the other's contact).
  std::vector<std::pair<uint32_t, uint32_t>> Contacts() const {
    std::vector<std::pair<uint32_t, uint32_t>> pairs{{kPairFirst, kPairFirst + 1}};
    for (uint32_t i = 0; i + 1 < clients; i += 2) {
      pairs.emplace_back(kClientFirst + i, kClientFirst + i + 1);
    }
    for (uint32_t i = 0; i + 1 < sessions; i += 2) {
      pairs.emplace_back(kLoadFirst + i, kLoadFirst + i + 1);
    }
    for (uint32_t i = 0; i < hub_contacts; ++i) pairs.emplace_back(kHubUser, kHubContactFirst + i);
    return pairs;
  }
};

// The chat partner of a client or raw session.
inline uint32_t PartnerOf(uint32_t first, uint32_t user) {
  return first + ((user - first) ^ 1u);
}

}  // namespace vexa::bench

#endif  // VEXA_BENCH_SERVER_POPULATION_H_
