// A host sink every call of which fails the test: the base of a sink that
// expects only some calls (it overrides those), so that any other call the
// library makes is caught and named.
#ifndef VEXA_TESTS_SUPPORT_STRICT_SINK_H_
#define VEXA_TESTS_SUPPORT_STRICT_SINK_H_

#include <gtest/gtest.h>

#include "vexa/client.h"

namespace vexa::testing {

class StrictSink : public IVexaClientSink {
 public:
  // The interface has none (its slots are the library's contract); a sink
  // of the tests' own may be deleted through this class.
  virtual ~StrictSink() = default;
  void OnConnectState(int32_t) override { ADD_FAILURE() << "OnConnectState"; }
  void OnUserDataReady(VersionInfo) override { ADD_FAILURE() << "OnUserDataReady"; }
  void OnChatMessage(const ChatMessage*, uint32_t) override { ADD_FAILURE() << "OnChatMessage"; }
  void OnChatEvent(const void*, uint32_t) override { ADD_FAILURE() << "OnChatEvent"; }
  void OnContactRequest(uint32_t, const uint8_t*) override { ADD_FAILURE() << "OnContactRequest"; }
  void OnRelayValue(uint32_t, uint32_t) override { ADD_FAILURE() << "OnRelayValue"; }
  void OnRelayData(const RelayBlock*) override { ADD_FAILURE() << "OnRelayData"; }
  void OnContactAnswer(uint32_t, const char*, uint32_t) override {
    ADD_FAILURE() << "OnContactAnswer";
  }
  void OnContactUpdated(uint32_t) override { ADD_FAILURE() << "OnContactUpdated"; }
  void OnContactRemoved(uint32_t) override { ADD_FAILURE() << "OnContactRemoved"; }
  void OnReserved() override { ADD_FAILURE() << "OnReserved"; }
  void OnSubGroupAdded(int32_t) override { ADD_FAILURE() << "OnSubGroupAdded"; }
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_STRICT_SINK_H_
