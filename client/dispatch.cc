// The incoming dispatch. Until the handlers are written every message is
// dropped with no effect.
#include "client/dispatch.h"

#include "client/client_logic.h"

namespace vexa::client {

void DispatchMessage(CVexaClientLogicImpl&, const PacketHeader&, const void*, uint32_t) {}

}  // namespace vexa::client
