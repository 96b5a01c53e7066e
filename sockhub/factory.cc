// The process-wide socket factory that TcpSocketFactory hands out, and the
// report of why the last connection failed (sockhub/failure.h).
#include <new>
#include <system_error>

#include "sockhub/failure.h"
#include "sockhub/failure_record.h"
#include "sockhub/settings.h"
#include "sockhub/tcp_client_socket.h"
#include "transport/sockhub.h"

namespace {

constexpr uint32_t kKindTcpClient = 1;

class Factory final : public TcpSocketFactoryInterface {
 public:
  TcpClientSocketInterface* CreateSocket(uint32_t kind) override {
    if (kind != kKindTcpClient) return nullptr;
    // The caller never gives the socket back: it lives, with its I/O thread,
    // until the process ends.
    try {
      // The settings as they are now; a broken file fails its attempts.
      return new sockhub::TcpClientSocket(
          sockhub::TcpClientOptions::FromSettings(sockhub::LoadTransportSettings()));
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return nullptr;
  }
};

}  // namespace

extern "C" TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void) {
  // Never destroyed, so that no exit path runs a destructor under a live socket.
  static Factory* factory = new Factory;
  return factory;
}

extern "C" SOCKHUB_EXPORT uint32_t VEXA_CALL SockhubLastFailure(char* text, uint32_t capacity) {
  try {
    return sockhub::CopyFailure(sockhub::ProcessFailures().Get(), text, capacity);
  } catch (...) {
    // No memory for the copy of the sentence: the reason alone.
    if (text != nullptr && capacity != 0) text[0] = '\0';
    return kSockhubOtherFailure;
  }
}
