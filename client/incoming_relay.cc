// Relay messages: blocks and values the host defines and the library passes
// on unread.
#include "client/client_logic.h"
#include "client/payload.h"

namespace vexa::client {

namespace {

constexpr uint32_t kRelayFlagOn = VexaPresence::Online;
constexpr uint32_t kRelayFlagOff = VexaPresence::Offline;

}  // namespace

void CVexaClientLogicImpl::TellRelayValue(const Payload& p, uint32_t flag) {
  const uint32_t value = port::DecodeFixed32(p.bytes);
  CallSink([value, flag](IVexaClientSink* sink) { sink->OnRelayValue(value, flag); });
}

void CVexaClientLogicImpl::HandleRelayData(const Payload& p) {
  const auto* block = reinterpret_cast<const RelayBlock*>(p.bytes);
  CallSink([block](IVexaClientSink* sink) { sink->OnRelayData(block); });
}

void CVexaClientLogicImpl::HandleRelayValueOn(const Payload& p) {
  TellRelayValue(p, kRelayFlagOn);
}

void CVexaClientLogicImpl::HandleRelayValueOff(const Payload& p) {
  TellRelayValue(p, kRelayFlagOff);
}

}  // namespace vexa::client
