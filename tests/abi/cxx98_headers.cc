// Compiled as C++98: the public headers must stay readable by old host
// compilers (no STL, no C++11 keywords outside the static-assert fallback).
#include "vexa/vexa.h"

// A host's sink, written the old way.
class OldSink : public IVexaClientSink {
 public:
  virtual void OnConnectState(int32_t) {}
  virtual void OnUserDataReady(VersionInfo) {}
  virtual void OnChatMessage(const ChatMessage*, uint32_t) {}
  virtual void OnChatEvent(const void*, uint32_t) {}
  virtual void OnContactRequest(uint32_t, const uint8_t*) {}
  virtual void OnRelayValue(uint32_t, uint32_t) {}
  virtual void OnRelayData(const RelayBlock*) {}
  virtual void OnContactAnswer(uint32_t, const char*, uint32_t) {}
  virtual void OnContactUpdated(uint32_t) {}
  virtual void OnContactRemoved(uint32_t) {}
  virtual void OnReserved() {}
  virtual void OnSubGroupAdded(int32_t) {}
};

int OldHostTouchesEverything() {
  OldSink sink;
  IVexaClientSink* base = &sink;
  base->OnConnectState(MainType::Relay);
  base->OnConnectState(VexaConnectState::Connected);
  base->OnContactAnswer(0, "", VexaContactAnswer::Refused);
  base->OnRelayValue(0, VexaPresence::Online);
  int codes = VexaChatEvent::SessionReplaced + VexaLoginStatus::Throttled + VexaSenderKind::User +
              kVexaChatEventSize;
  CreateVexaLogicFn create = 0;
  return create == 0 ? codes : 1;
}
