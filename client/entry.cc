// The library's one export, CreateVexaLogic.
#include <new>

#include "client/client_logic.h"
#include "port/env.h"
#include "vexa/vexa.h"

extern "C" IVexaClient* VEXA_CALL CreateVexaLogic(void) {
  try {
    auto* client =
        new (std::nothrow) vexa::client::CVexaClientLogicImpl(vexa::port::Env::Default());
    if (client == nullptr) return nullptr;
    if (client->store() == nullptr) {
      delete client;
      return nullptr;
    }
    return client;
  } catch (...) {
    // Nothing may cross the boundary; the host sees only "could not allocate".
    return nullptr;
  }
}
