// A host sink that ignores every call: for tests and benchmarks that only need
// one to exist, and the base of a sink that looks at one or two calls (it
// overrides those).
#ifndef VEXA_TESTS_SUPPORT_NULL_SINK_H_
#define VEXA_TESTS_SUPPORT_NULL_SINK_H_

#include "vexa/client.h"

namespace vexa::testing {

class NullSink : public IVexaClientSink {
 public:
  // The interface has none (its slots are the library's contract); a sink
  // of the tests' own may be deleted through this class.
  virtual ~NullSink() = default;
  void OnConnectState(int32_t) override {}
  void OnUserDataReady(VersionInfo) override {}
  void OnChatMessage(const ChatMessage*, uint32_t) override {}
  void OnChatEvent(const void*, uint32_t) override {}
  void OnContactRequest(uint32_t, const uint8_t*) override {}
  void OnRelayValue(uint32_t, uint32_t) override {}
  void OnRelayData(const RelayBlock*) override {}
  void OnContactAnswer(uint32_t, const char*, uint32_t) override {}
  void OnContactUpdated(uint32_t) override {}
  void OnContactRemoved(uint32_t) override {}
  void OnReserved() override {}
  void OnSubGroupAdded(int32_t) override {}
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_NULL_SINK_H_
