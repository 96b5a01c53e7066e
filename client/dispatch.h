// The incoming dispatch: routes each received message by main and sub type to
// its handler, which merges it into the store, saves, and tells the host.
#ifndef VEXA_CLIENT_DISPATCH_H_
#define VEXA_CLIENT_DISPATCH_H_

#include <cstdint>

#include "vexa/packet.h"

namespace vexa::client {

class CVexaClientLogicImpl;

// Called by OnReceive without the lock held. payload holds length bytes (it may
// be null when length is 0) and is valid only during the call.
void DispatchMessage(CVexaClientLogicImpl& client, const PacketHeader& header, const void* payload,
                     uint32_t length);

}  // namespace vexa::client

#endif  // VEXA_CLIENT_DISPATCH_H_
