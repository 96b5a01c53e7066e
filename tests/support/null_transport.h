// A transport that takes every call and does nothing: a socket that accepts
// each call and sends nowhere, and a factory that hands out one socket for
// every CreateSocket. For benchmarks and fuzzers that drive the library with
// no peer; a socket that looks at what is sent derives from NullSocket and
// overrides Send.
#ifndef VEXA_TESTS_SUPPORT_NULL_TRANSPORT_H_
#define VEXA_TESTS_SUPPORT_NULL_TRANSPORT_H_

#include "transport/sockhub.h"

namespace vexa::testing {

class NullSocket : public TcpClientSocketInterface {
 public:
  // The interface has none (its slots are the transport's contract).
  virtual ~NullSocket() = default;
  int32_t RegisterService(const TcpServiceRegistration*) override { return 0; }
  int32_t Connect(uint32_t, uint32_t) override { return 0; }
  int32_t Send(PacketHeader, const void*, uint32_t) override { return 0; }
  int32_t Close() override { return 0; }
};

// Hands out its one Socket (NullSocket or one derived from it) every time.
template <typename Socket = NullSocket>
class NullFactory final : public TcpSocketFactoryInterface {
 public:
  TcpClientSocketInterface* CreateSocket(uint32_t) override { return &socket_; }

 private:
  Socket socket_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_NULL_TRANSPORT_H_
