// The host's IVexaClientSink. Every callback arrives on the transport's thread
// with the library unlocked; the sink copies what it was given (and the store
// records the event is about, which it reads there and then) into an Event and
// hands it to the main thread's inbox. It prints nothing itself.
#ifndef VEXA_TOOLS_VEXA_SINK_H_
#define VEXA_TOOLS_VEXA_SINK_H_

#include "tools/vexa/inbox.h"
#include "vexa/vexa.h"

namespace vexa::cli {

class Sink final : public IVexaClientSink {
 public:
  // The store is read for the records named by events; both outlive the sink
  // (the library and the sink live until the process ends).
  Sink(IVexaLogicManager* store, Inbox* inbox) : store_(store), inbox_(inbox) {}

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
  void OnReserved() override {}
  void OnSubGroupAdded(int32_t groupId) override;

 private:
  std::optional<UserInfo> CopyContact(uint32_t user_id);

  IVexaLogicManager* store_;
  Inbox* inbox_;
};

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_SINK_H_
