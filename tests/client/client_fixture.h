// What the client tests share: a sink that records every host call, an Env
// that puts every file save and history append on the same timeline as the
// host calls, builders of the server's records, and a fixture with a client
// on the fake transport in a fresh current directory.
#ifndef VEXA_TESTS_CLIENT_CLIENT_FIXTURE_H_
#define VEXA_TESTS_CLIENT_CLIENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_logic.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"
#include "vexa/testing/fake_transport.h"

namespace vexa::client::testing {

// One entry of the timeline: what happened, and how many messages the client
// had handed to the transport by then.
struct Event {
  std::string what;
  size_t sent_before;
};

class Timeline {
 public:
  void Add(std::string what);
  std::vector<Event> events();
  // Just the `what` of every event.
  std::vector<std::string> whats();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Forwards to a FaultEnv and adds "save <file name>" for every successful
// replace and "append <file name>" for every history append to the timeline.
class TimelineEnv final : public port::EnvWrapper {
 public:
  TimelineEnv(vexa::testing::FaultEnv* base, Timeline* timeline)
      : EnvWrapper(base), timeline_(timeline) {}
  bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) override;
  std::unique_ptr<port::AppendableFile> OpenAppendable(const std::string& path) override;

 private:
  Timeline* const timeline_;
};

// Records every host call on the timeline, as the call's name and arguments
// ("OnContactAnswer(9,\"ok\",3)"), and keeps a copy of the bytes behind the
// addresses it is given. `hook` runs inside every call, after the record.
class RecordingSink final : public IVexaClientSink {
 public:
  explicit RecordingSink(Timeline* timeline) : timeline_(timeline) {}

  std::function<void(const std::string& call)> hook;

  // The bytes behind the address of the last call that passed one.
  std::string last_bytes();
  int calls();

  void OnConnectState(int32_t state) override;
  void OnUserDataReady(VersionInfo version) override;
  void OnChatMessage(const ChatMessage* message, uint32_t length) override;
  void OnChatEvent(const void* payload, uint32_t length) override;
  void OnContactRequest(uint32_t userId, const uint8_t* details) override;
  void OnRelayValue(uint32_t value, uint32_t flag) override;
  void OnRelayData(const RelayBlock* block) override;
  void OnContactAnswer(uint32_t userId, const char* text, uint32_t code) override;
  void OnContactUpdated(uint32_t userId) override;
  void OnContactRemoved(uint32_t userId) override;
  void OnReserved() override;
  void OnSubGroupAdded(int32_t groupId) override;

 private:
  void Record(const std::string& call, const void* bytes, size_t n);

  Timeline* const timeline_;
  std::mutex mu_;
  std::string last_bytes_;
  int calls_ = 0;
};

// Little-endian bytes, and the records as the server sends them.
std::string U32(uint32_t value);
std::string Zeros(size_t n);
// A text in a field of `size` bytes, zero-filled (the text is not cut).
std::string Field(const std::string& text, size_t size);
std::string Version(uint32_t status, uint32_t userId, uint32_t dataVersion,
                    uint32_t value1 = 0x11111111, uint32_t value2 = 0x22222222);
std::string Profile(uint32_t userId, const std::string& name);
std::string Contact(uint32_t userId, const std::string& name, int32_t groupId = 0,
                    const std::string& remark = "");
std::string Group(int32_t groupId, const std::string& name);
std::string Chat(uint32_t senderKind, uint32_t senderId, uint32_t recipientId,
                 const std::string& text_and_terminator);

// "OnUserDataReady(status,userId,dataVersion,value1,value2)" for the record.
std::string ReadyCall(const std::string& version);

class ClientTest : public ::testing::Test {
 protected:
  ClientTest();

  // Initialize with the recording sink; the transport yields a socket.
  void Start();
  // Opens the account as an accepted login would, on whatever files exist,
  // and forgets the timeline and the messages sent so far.
  bool OpenAccount(uint32_t userId, uint32_t dataVersion = 1);
  // Puts a contact into the store directly, without saving.
  void StoreContact(uint32_t userId, const std::string& name, int32_t groupId = 0,
                    const std::string& remark = "");
  void StoreGroup(int32_t groupId, const std::string& name);

  // Everything the store holds, as bytes, for "nothing changed" checks.
  std::string StoreImage();
  std::filesystem::path UserDir();
  std::filesystem::path HistoryFile(uint32_t peerId);

  int32_t Receive(uint16_t mainType, uint16_t subType, const std::string& payload) {
    return transport_.FireReceive(mainType, subType, payload);
  }

  vexa::testing::FakeTransport& transport_ = vexa::testing::FakeTransport::Get();
  vexa::testing::ScopedTempCwd cwd_;
  vexa::testing::FaultEnv fault_env_;
  Timeline timeline_;
  TimelineEnv env_{&fault_env_, &timeline_};
  RecordingSink sink_{&timeline_};
  std::unique_ptr<CVexaClientLogicImpl> client_;
  store::VexaLogicManager* store_ = nullptr;
};

// The local time every history entry of the fixture carries, as it is written.
inline constexpr char kEntryTime[] = "2010-06-22 09:05:03";

}  // namespace vexa::client::testing

#endif  // VEXA_TESTS_CLIENT_CLIENT_FIXTURE_H_
