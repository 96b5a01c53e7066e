// Relay messages: blocks and values the host defines and the library passes
// on unread.
#include "client/incoming.h"
#include "client/payload.h"

namespace vexa::client {

namespace {

constexpr uint32_t kRelayFlagOn = 1;
constexpr uint32_t kRelayFlagOff = 0;

void TellRelayValue(Delivery& d, uint32_t flag) {
  const uint32_t value = port::DecodeFixed32(d.payload);
  d.Tell([value, flag](IVexaClientSink* sink) { sink->OnRelayValue(value, flag); });
}

}  // namespace

void HandleRelayData(Delivery& d) {
  const auto* block = reinterpret_cast<const RelayBlock*>(d.payload);
  d.Tell([block](IVexaClientSink* sink) { sink->OnRelayData(block); });
}

void HandleRelayValueOn(Delivery& d) {
  TellRelayValue(d, kRelayFlagOn);
}

void HandleRelayValueOff(Delivery& d) {
  TellRelayValue(d, kRelayFlagOff);
}

}  // namespace vexa::client
