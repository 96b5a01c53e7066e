// The transport library's interfaces as the client calls and implements them:
// the socket factory, the TCP client socket and the callback interface through
// which connection events and whole received messages arrive.
//
// With the bundled transport (libsockhub.so / sockhub.dll):
// - CreateSocket(1) makes a TCP client socket; any other kind yields null.
// - Connect(first, second): first is the server's IPv4 address as a host-order
//   u32 (127.0.0.1 is 0x7F000001), second its TCP port.
// - The registration's maxPayload bounds every payload in both directions.
// - Every callback runs on the socket's own I/O thread, one at a time, in the
//   order of arrival. Only that thread operates the network connection;
//   Connect, Send and Close from any thread hand their work to it.
// - Each Connect is answered by exactly one OnConnect, whatever fails (no
//   descriptor or memory for the attempt included), and each OnConnect(2) by
//   exactly one OnDisconnect.
// - Wire framing, limits and the connection events in full: docs/protocol.md.
#ifndef VEXA_TRANSPORT_SOCKHUB_H_
#define VEXA_TRANSPORT_SOCKHUB_H_

#include "vexa/packet.h"
#include "vexa/platform.h"

#if defined(SOCKHUB_BUILDING_LIBRARY)
#if defined(_WIN32)
#define SOCKHUB_EXPORT __declspec(dllexport)
#else
#define SOCKHUB_EXPORT __attribute__((visibility("default")))
#endif
#else
#define SOCKHUB_EXPORT
#endif

namespace Trelm {

// Implemented by the transport's user. Each operation returns 0.
class TcpClientServiceInterface {
 public:
  // 2: established; any other value: the attempt failed.
  virtual int32_t OnConnect(int32_t state) = 0;
  // The connection is lost; the value carries no meaning.
  virtual int32_t OnDisconnect(uint32_t reason) = 0;
  // One whole message, readable only during the call.
  virtual int32_t OnReceive(const PacketHeader* header, const void* payload, uint32_t length) = 0;

 protected:
  ~TcpClientServiceInterface() {}
};

}  // namespace Trelm

#pragma pack(push, 1)
// Handed to RegisterService; lives only for that call.
struct TcpServiceRegistration {
  Trelm::TcpClientServiceInterface* service;
  uint32_t maxPayload;  // the client passes 102400
  uint32_t flags;       // the client passes 1
};
#pragma pack(pop)
VEXA_STATIC_ASSERT(sizeof(TcpServiceRegistration) == sizeof(void*) + 8,
                   "TcpServiceRegistration size");
VEXA_STATIC_ASSERT(offsetof(TcpServiceRegistration, maxPayload) == sizeof(void*),
                   "TcpServiceRegistration.maxPayload");

class TcpClientSocketInterface {
 public:
  // A registration whose service is null detaches the service registered
  // before: the connection, if any, is closed without an event, and the call
  // returns once no callback is running or can run any more (at once when
  // called from inside a callback, which is then the last). A service that is
  // about to be destroyed detaches itself this way.
  virtual int32_t RegisterService(const TcpServiceRegistration* registration) = 0;
  // Asynchronous: the outcome arrives as OnConnect or OnDisconnect.
  virtual int32_t Connect(uint32_t first, uint32_t second) = 0;
  // Queues one whole message; header and payload are copied before it returns.
  // payload may be null when length is 0.
  virtual int32_t Send(PacketHeader header, const void* payload, uint32_t length) = 0;
  // Closes the connection, if any; OnDisconnect follows. Messages Send took
  // before are still written out first, for a bounded time. Never called by
  // the messenger client, which keeps its connection for the life of the
  // process.
  virtual int32_t Close() = 0;

 protected:
  ~TcpClientSocketInterface() {}
};

class TcpSocketFactoryInterface {
 public:
  // kind 1: a TCP client socket. Returns null for any other kind or on failure.
  virtual TcpClientSocketInterface* CreateSocket(uint32_t kind) = 0;

 protected:
  ~TcpSocketFactoryInterface() {}
};

extern "C" {
// The process-wide factory. Never null; never released.
SOCKHUB_EXPORT TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void);
}

#endif  // VEXA_TRANSPORT_SOCKHUB_H_
