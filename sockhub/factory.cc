// The transport's factory. Until the TCP socket is written it makes no socket.
#include "transport/sockhub.h"

namespace {
class Factory final : public TcpSocketFactoryInterface {
 public:
  TcpClientSocketInterface* CreateSocket(uint32_t) override { return nullptr; }
};
}  // namespace

extern "C" TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void) {
  static Factory* factory = new Factory;
  return factory;
}
