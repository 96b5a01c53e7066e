// The incoming dispatch at the two loads that matter: a contact batch of 600
// records at login (into an empty table, over known contacts, and of new
// contacts into a table of 5,000 or 50,000), and a stream of 10,000 logged
// chat messages from contacts. Each runs beside a raw baseline in this binary
// that does the irreducible work on the same bytes: the records merged with
// memcpy into a map, and the history entries appended to the same files
// (opened for every entry, and kept open).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/store/raw_append.h"
#include "client/client_logic.h"
#include "port/env.h"
#include "tests/support/null_sink.h"
#include "tests/support/null_transport.h"
#include "transport/sockhub.h"
#include "wire/chat_block.h"

namespace {

constexpr int kBatchRecords = 600;
constexpr int kChatMessages = 10000;
constexpr uint32_t kChatPeers = 10;

// A host that does nothing but look at what it is given.
class QuietSink final : public vexa::testing::NullSink {
 public:
  void OnChatMessage(const ChatMessage* message, uint32_t) override {
    benchmark::DoNotOptimize(message->senderId);
  }
};

// A fresh current directory for the run, removed at exit.
class TempCwd {
 public:
  TempCwd() {
    char name[] = "/tmp/vexa-bench-XXXXXX";
    if (mkdtemp(name) == nullptr || chdir(name) != 0) std::abort();
    path_ = name;
  }
  ~TempCwd() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TempCwd& Cwd() {
  // Destroyed at exit, which removes the directory; every client is gone by
  // then.
  static TempCwd cwd;
  return cwd;
}

// A client on the null transport with the account of user 1 open.
struct OpenClient {
  QuietSink sink;
  vexa::client::CVexaClientLogicImpl client{vexa::port::Env::Default()};
  OpenClient() {
    Cwd();
    client.Initialize(&sink);
    const VersionInfo login = {0, 1, 1, 0, 0};
    Deliver(MainType::Account, 1, &login, sizeof(login));
  }
  void Deliver(uint16_t mainType, uint16_t subType, const void* payload, uint32_t length) {
    PacketHeader header{};
    header.mainType = mainType;
    header.subType = subType;
    client.OnReceive(&header, payload, length);
  }
};

UserRecord MakeRecord(uint32_t userId) {
  UserRecord record;
  std::memset(&record, 0, sizeof(record));
  record.serverValue1 = userId * 3;
  std::snprintf(record.remark, sizeof(record.remark), "remark %u", userId);
  record.groupId = static_cast<int32_t>(userId % 5);
  record.profile.userId = userId;
  std::snprintf(record.profile.body, sizeof(record.profile.body), "Player%u", userId);
  return record;
}

// 600 records in an order the map does not get for free.
std::string BatchPayload() {
  std::string payload;
  for (int i = 0; i < kBatchRecords; ++i) {
    const uint32_t id = 1000 + static_cast<uint32_t>(i * 7919 % kBatchRecords);
    const UserRecord record = MakeRecord(id);
    payload.append(reinterpret_cast<const char*>(&record), sizeof(record));
  }
  return payload;
}

// state.range(0): 0 merges into an empty table (the first login), 1 into a
// table that holds every contact already (a later transfer).
void BM_ContactBatchDispatch(benchmark::State& state) {
  OpenClient c;
  const std::string payload = BatchPayload();
  const bool known = state.range(0) != 0;
  for (auto _ : state) {
    if (!known) {
      state.PauseTiming();
      c.client.store()->ResetTables();
      state.ResumeTiming();
    }
    c.Deliver(MainType::Account, 5, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  if (c.client.store()->EnumUserIds(nullptr) != kBatchRecords) state.SkipWithError("not merged");
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_ContactBatchDispatch)->Arg(0)->Arg(1);

// The baseline's merge: each record of the payload memcpy'd into the map's
// entry for its id, made if it is new.
void MapMerge(const std::string& payload, std::map<uint32_t, UserInfo>* table) {
  const char* p = payload.data();
  for (size_t i = 0; i < payload.size() / sizeof(UserRecord); ++i, p += sizeof(UserRecord)) {
    uint32_t key;
    std::memcpy(&key, p + offsetof(UserRecord, profile), sizeof(key));
    auto it = table->lower_bound(key);
    if (it == table->end() || it->first != key) it = table->emplace_hint(it, key, UserInfo{});
    std::memcpy(&it->second.record, p, sizeof(UserRecord));
  }
}

void BM_ContactBatchBaseline(benchmark::State& state) {
  std::map<uint32_t, UserInfo> table;
  const std::string payload = BatchPayload();
  const bool known = state.range(0) != 0;
  for (auto _ : state) {
    if (!known) {
      state.PauseTiming();
      table.clear();
      state.ResumeTiming();
    }
    MapMerge(payload, &table);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_ContactBatchBaseline)->Arg(0)->Arg(1);

// A table of `held` contacts (ids 1000, 1010, 1020, ...) and a batch of 600
// new contacts whose ids fall evenly between them, in a shuffled order.
struct NewContacts {
  std::string table;  // the held contacts as one payload, in id order
  std::string batch;
  explicit NewContacts(uint32_t held) {
    for (uint32_t i = 0; i < held; ++i) {
      const UserRecord record = MakeRecord(1000 + i * 10);
      table.append(reinterpret_cast<const char*>(&record), sizeof(record));
    }
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < kBatchRecords; ++i)
      ids.push_back(1005 + i * (held / kBatchRecords) * 10);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    for (uint32_t id : ids) {
      const UserRecord record = MakeRecord(id);
      batch.append(reinterpret_cast<const char*>(&record), sizeof(record));
    }
  }
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// state.range(0): contacts the table holds. Each iteration merges the batch
// into a table freshly built of those contacts (the rebuild is not timed).
// The time per record is the figure to compare across sizes; 200,000 shows
// where it goes once the table is far larger than the processor's caches.
void BM_NewContactBatchDispatch(benchmark::State& state) {
  QuietSink sink;
  // No account open: the merge is the same, and nothing is saved.
  vexa::client::CVexaClientLogicImpl client(vexa::port::Env::Default());
  client.Initialize(&sink);
  vexa::store::VexaLogicManager* store = client.store();
  const NewContacts load(static_cast<uint32_t>(state.range(0)));
  PacketHeader header{};
  header.mainType = MainType::Account;
  header.subType = 5;
  for (auto _ : state) {
    store->ResetTables();
    store->MergeUserRecords(reinterpret_cast<const uint8_t*>(load.table.data()),
                            load.table.size() / sizeof(UserRecord));
    const auto start = std::chrono::steady_clock::now();
    client.OnReceive(&header, load.batch.data(), static_cast<uint32_t>(load.batch.size()));
    state.SetIterationTime(SecondsSince(start));
  }
  if (store->EnumUserIds(nullptr) != state.range(0) + kBatchRecords) {
    state.SkipWithError("not merged");
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_NewContactBatchDispatch)
    ->ArgName("held")
    ->Arg(5000)
    ->Arg(50000)
    ->Arg(200000)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_NewContactBatchBaseline(benchmark::State& state) {
  const NewContacts load(static_cast<uint32_t>(state.range(0)));
  std::map<uint32_t, UserInfo> table;
  for (auto _ : state) {
    table.clear();
    MapMerge(load.table, &table);
    const auto start = std::chrono::steady_clock::now();
    MapMerge(load.batch, &table);
    benchmark::DoNotOptimize(table.size());
    state.SetIterationTime(SecondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_NewContactBatchBaseline)
    ->ArgName("held")
    ->Arg(5000)
    ->Arg(50000)
    ->Arg(200000)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::string ChatPayload(uint32_t senderId) {
  return vexa::wire::EncodeChat({VexaSenderKind::User, senderId, 1},
                                "see you at the table in five minutes");
}

std::string HistoryPath(const char* userDir, uint32_t peerId) {
  return std::string(userDir) + "/chat/" + std::to_string(peerId) + ".html";
}

void RemoveHistories(const char* userDir) {
  for (uint32_t peer = 1; peer <= kChatPeers; ++peer) {
    std::remove(HistoryPath(userDir, peer + 100).c_str());
  }
}

// One iteration is 10,000 messages spread over 10 contacts, each logged.
void BM_ChatDispatch(benchmark::State& state) {
  OpenClient c;
  for (uint32_t peer = 1; peer <= kChatPeers; ++peer)
    c.client.store()->UpdateUserInfo(MakeRecord(peer + 100));
  std::vector<std::string> payloads;
  for (uint32_t peer = 1; peer <= kChatPeers; ++peer) payloads.push_back(ChatPayload(peer + 100));
  const char* userDir = c.client.store()->GetUserDir();
  for (auto _ : state) {
    state.PauseTiming();
    RemoveHistories(userDir);
    state.ResumeTiming();
    for (int i = 0; i < kChatMessages; ++i) {
      const std::string& payload = payloads[static_cast<size_t>(i) % kChatPeers];
      c.Deliver(MainType::Chat, 0, payload.data(), static_cast<uint32_t>(payload.size()));
    }
  }
  state.SetItemsProcessed(state.iterations() * kChatMessages);
}
BENCHMARK(BM_ChatDispatch)->Unit(benchmark::kMillisecond);

// The store's own part of the above: the same entries appended through
// AppendChatLog directly, without the dispatch around it, so that the cost of
// routing, the sender lookup and the text bounds shows apart from the cost of
// the history entry itself.
void BM_ChatStoreAppend(benchmark::State& state) {
  OpenClient c;
  vexa::store::VexaLogicManager* store = c.client.store();
  std::vector<std::string> names;
  for (uint32_t peer = 1; peer <= kChatPeers; ++peer) {
    names.push_back("Player" + std::to_string(peer + 100));
  }
  const char* userDir = store->GetUserDir();
  for (auto _ : state) {
    state.PauseTiming();
    RemoveHistories(userDir);
    state.ResumeTiming();
    for (int i = 0; i < kChatMessages; ++i) {
      const size_t peer = static_cast<size_t>(i) % kChatPeers;
      store->AppendChatLog(static_cast<uint32_t>(peer + 101), names[peer].c_str(),
                           "see you at the table in five minutes");
    }
  }
  state.SetItemsProcessed(state.iterations() * kChatMessages);
}
BENCHMARK(BM_ChatStoreAppend)->Unit(benchmark::kMillisecond);

// The raw baselines' loop: the 10,000 messages of BM_ChatDispatch, each
// appended to its peer's file by append(path, entry, peer), with no lookup,
// escaping or formatting; the files removed before each iteration, untimed.
template <typename Append>
void RawChat(benchmark::State& state, Append append) {
  OpenClient c;
  const char* userDir = c.client.store()->GetUserDir();
  std::vector<std::string> paths;
  std::vector<std::string> entries;
  for (uint32_t peer = 1; peer <= kChatPeers; ++peer) {
    paths.push_back(HistoryPath(userDir, peer + 100));
    entries.push_back("<dl><dt>Player" + std::to_string(peer + 100) +
                      "[2010-06-22 09:05:03]:</dt><dd>see you at the table in five "
                      "minutes</dd></dl></body></html>");
  }
  for (auto _ : state) {
    state.PauseTiming();
    RemoveHistories(userDir);
    state.ResumeTiming();
    for (int i = 0; i < kChatMessages; ++i) {
      const size_t peer = static_cast<size_t>(i) % kChatPeers;
      append(paths[peer], entries[peer], peer);
    }
  }
  state.SetItemsProcessed(state.iterations() * kChatMessages);
}

// The same files receive the same bytes, appended the raw way the store's own
// benchmark uses as its baseline: per message fopen("a+"), fstat (the history
// must know whether the file is empty), one fwrite of the finished entry and
// fclose.
void BM_ChatBaseline(benchmark::State& state) {
  RawChat(state, [](const std::string& path, const std::string& entry, size_t) {
    vexa::bench::RawAppendStdio(path, entry);
  });
}
BENCHMARK(BM_ChatBaseline)->Unit(benchmark::kMillisecond);

// The same bytes with the store's own system calls alone: the floor within
// the library's rule (bench/store/raw_append.h).
void BM_ChatBaselineSyscalls(benchmark::State& state) {
  RawChat(state, [](const std::string& path, const std::string& entry, size_t) {
    vexa::bench::RawAppendOpened(path, entry);
  });
}
BENCHMARK(BM_ChatBaselineSyscalls)->Unit(benchmark::kMillisecond);

// For the price of the rule: a descriptor kept open between messages, one a
// peer.
void BM_ChatBaselineKept(benchmark::State& state) {
  std::vector<vexa::bench::RawKeptFile> files(kChatPeers);
  RawChat(state, [&](const std::string& path, const std::string& entry, size_t peer) {
    files[peer].Append(path, entry);
  });
}
BENCHMARK(BM_ChatBaselineKept)->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void) {
  static auto* factory = new vexa::testing::NullFactory<>;
  return factory;
}

int main(int argc, char** argv) {
  // The allocator keeps the memory a benchmark frees rather than handing it
  // back to the system, so that the rebuild of a large table between batches
  // leaves neither side of a comparison page faults to pay for memory the
  // rebuild returned.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
