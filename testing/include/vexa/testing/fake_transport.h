// A fake transport for unit tests of a host (and of the library itself): a
// program that links it gets its TcpSocketFactory in place of the real
// transport's, so the library's socket is this fake. No network, no thread:
// the fake records every socket made, every Connect and every Send, and the
// test makes the transport's callbacks (a connection made or lost, a message
// from the server) itself, on its own thread, whenever it likes.
//
// Installed as it lies here, <vexa/testing/fake_transport.h>, with the static library
// vexalogic-testing (CMake: vexa::testing; pkg-config: vexalogic-testing), on
// Linux, where the program's own definition of TcpSocketFactory takes the
// place of the one in libsockhub. docs/host-guide.md shows a host test.
//
// Plain C++11, so a host's tests need no newer standard than that.
//
// Threads: every member may be called from any thread; the records are kept
// under one lock, which no callback holds. The Fire calls run the library's
// handler, and so the host's sink, on the calling thread.
#ifndef VEXA_TESTING_FAKE_TRANSPORT_H_
#define VEXA_TESTING_FAKE_TRANSPORT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vexa/packet.h"

namespace Trelm {
class TcpClientServiceInterface;
}  // namespace Trelm

namespace vexa {
namespace testing {

// One message the library handed to the transport.
struct SentMessage {
  PacketHeader header;
  std::string payload;        // the bytes handed to Send
  bool payload_null = false;  // Send got a null payload pointer
  uint16_t main() const { return header.mainType; }
  uint16_t sub() const { return header.subType; }
};

// What the library registered with its socket: the service that receives the
// callbacks (the library's client object), its payload limit and flags.
struct Registration {
  Trelm::TcpClientServiceInterface* service = nullptr;
  uint32_t maxPayload = 0;
  uint32_t flags = 0;
};

class FakeTransport {
 public:
  // The one instance behind TcpSocketFactory(); lives until the process ends.
  static FakeTransport& Get();

  // Forgets everything recorded and the registered service; clears the faults.
  // Only for tests that make a client of their own each time: a host's client
  // from CreateVexaLogic registers once per process, and after a Reset the
  // Fire calls have nobody to call.
  void Reset();

  // Makes CreateSocket return null (IVexaClient::Initialize then fails).
  void set_fail_create_socket(bool fail);

  // Told when a Fire call finds no registered service (the test's mistake);
  // the call then returns -1. By default a line on standard error. A test
  // framework's failure fits here (GoogleTest: a function that calls
  // ADD_FAILURE()). Null restores the default.
  using MisuseHandler = void (*)(const char* what);
  void set_misuse_handler(MisuseHandler handler);

  // The records, as copies: the kinds CreateSocket was asked for, the count of
  // registrations and the last one, each Connect's two values, each Send.
  std::vector<uint32_t> created_kinds();
  int register_count();
  Registration last_registration();
  std::vector<std::pair<uint32_t, uint32_t>> connects();
  std::vector<SentMessage> sent();
  void ClearSent();

  // The callbacks, as the transport's thread would make them: OnConnect(state)
  // (2: connected; anything else: the attempt failed), OnDisconnect, and
  // OnReceive with a header of the two types and a copy of the payload in a
  // block of exactly its length. Each returns the service's result.
  int32_t FireConnect(int32_t state);
  int32_t FireDisconnect(uint32_t value);
  int32_t FireReceive(uint16_t mainType, uint16_t subType, const void* payload, uint32_t length);
  int32_t FireReceive(uint16_t mainType, uint16_t subType, const std::string& payload) {
    return FireReceive(mainType, subType, payload.data(), static_cast<uint32_t>(payload.size()));
  }

 private:
  friend class FakeTransportAccess;  // the fake socket and factory

  FakeTransport() = default;
  // The registered service, or null after telling the misuse handler.
  Trelm::TcpClientServiceInterface* service(const char* call);

  std::mutex mu_;
  bool fail_create_socket_ = false;
  MisuseHandler misuse_handler_ = nullptr;
  std::vector<uint32_t> created_kinds_;
  int register_count_ = 0;
  Registration last_registration_;
  std::vector<std::pair<uint32_t, uint32_t>> connects_;
  std::vector<SentMessage> sent_;
};

}  // namespace testing
}  // namespace vexa

#endif  // VEXA_TESTING_FAKE_TRANSPORT_H_
