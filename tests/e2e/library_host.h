// A host made of the shipped library and transport, as end-to-end tests use
// it: it connects to a server on loopback, logs in, and records every
// callback as an event that the test can wait for (bounded). Like a real
// host's, the client lives until the process ends: hosts are never
// destroyed, since the transport may call them as a test winds down.
#ifndef VEXA_TESTS_E2E_LIBRARY_HOST_H_
#define VEXA_TESTS_E2E_LIBRARY_HOST_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/vexa.h"
#include "wire/chat_block.h"
#include "wire/login_block.h"

namespace vexa::testing {

struct HostEvent {
  enum Kind {
    kState,       // id: the state
    kReady,       // bytes: the VersionInfo
    kChat,        // id: senderId, value: senderKind, bytes: the payload
    kChatEvent,   // id: recipient, value: code
    kRequest,     // id: the requester, bytes: the 116 bytes of details
    kRelayValue,  // id: the value, value: the flag
    kRelayData,   // bytes: the block
    kAnswer,      // id: the answerer, value: the code, bytes: the text
    kUpdated,     // id: the contact
    kRemoved,     // id: the contact
    kGroupAdded   // id: the group id
  };
  Kind kind;
  uint32_t id = 0;
  uint32_t value = 0;
  std::string bytes;
};

class LibraryHost final : public IVexaClientSink {
 public:
  // A new client connected to 127.0.0.1:port (it waits for the connection).
  static LibraryHost* Connect(uint16_t port);

  IVexaClient* client() { return client_; }
  IVexaLogicManager* store() { return client_->GetLogicManager(); }

  // Sends the login block for `user` with `password`.
  bool Login(uint32_t user, const std::string& password, uint32_t version = 1);
  // Connects, logs in and waits for OnUserDataReady; false on any failure.
  bool LogInAndWait(uint32_t user, const std::string& password);

  std::vector<HostEvent> events();
  // Waits until `done` holds for the events (bounded), then returns it.
  bool WaitFor(const std::function<bool(const std::vector<HostEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the n-th event of a kind (n counted from 1) and returns it.
  bool WaitForCount(HostEvent::Kind kind, size_t n, HostEvent* event = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t Count(HostEvent::Kind kind);
  // True if no new event of the kind arrives for `quiet`.
  bool NoMore(HostEvent::Kind kind,
              std::chrono::milliseconds quiet = std::chrono::milliseconds(400));

  // Sends a chat message with the given head fields and text.
  bool Say(uint32_t to, const std::string& text, uint32_t sender_id = 0);

  // IVexaClientSink.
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
  LibraryHost() = default;
  void Note(HostEvent::Kind kind, uint32_t id = 0, uint32_t value = 0, std::string bytes = {});

  IVexaClient* client_ = nullptr;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HostEvent> events_;  // guarded by mu_
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_E2E_LIBRARY_HOST_H_
