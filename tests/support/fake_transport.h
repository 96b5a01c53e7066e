// A fake transport for client tests. It defines TcpSocketFactory, so a test
// program links it in place of the real transport library. It records every
// CreateSocket, RegisterService, Connect and Send, and lets the test fire the
// callbacks (OnConnect, OnDisconnect, OnReceive) as the transport's thread would.
#ifndef VEXA_TESTS_SUPPORT_FAKE_TRANSPORT_H_
#define VEXA_TESTS_SUPPORT_FAKE_TRANSPORT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/sockhub.h"

namespace vexa::testing {

struct SentMessage {
  PacketHeader header;
  std::string payload;        // the bytes handed to Send
  bool payload_null = false;  // Send got a null payload pointer
  uint16_t main() const { return header.mainType; }
  uint16_t sub() const { return header.subType; }
};

class FakeTransport {
 public:
  // The one instance behind TcpSocketFactory().
  static FakeTransport& Get();

  // Forgets everything recorded and the registered service; clears the faults.
  void Reset();

  // Makes CreateSocket return null.
  void set_fail_create_socket(bool fail);

  std::vector<uint32_t> created_kinds();
  int register_count();
  TcpServiceRegistration last_registration();
  std::vector<std::pair<uint32_t, uint32_t>> connects();
  std::vector<SentMessage> sent();
  void ClearSent();

  // The callbacks, as the transport's thread makes them. Each returns the
  // service's result. The service must have been registered.
  int32_t FireConnect(int32_t state);
  int32_t FireDisconnect(uint32_t value);
  int32_t FireReceive(uint16_t mainType, uint16_t subType, const void* payload, uint32_t length);
  int32_t FireReceive(uint16_t mainType, uint16_t subType, const std::string& payload) {
    return FireReceive(mainType, subType, payload.data(), static_cast<uint32_t>(payload.size()));
  }

  // For the fake socket.
  void RecordRegister(const TcpServiceRegistration* registration);
  void RecordConnect(uint32_t first, uint32_t second);
  void RecordSend(const PacketHeader& header, const void* payload, uint32_t length);
  TcpClientSocketInterface* CreateSocket(uint32_t kind);

 private:
  FakeTransport() = default;
  Trelm::TcpClientServiceInterface* service();

  std::mutex mu_;
  bool fail_create_socket_ = false;
  std::vector<uint32_t> created_kinds_;
  int register_count_ = 0;
  TcpServiceRegistration last_registration_{};
  std::vector<std::pair<uint32_t, uint32_t>> connects_;
  std::vector<SentMessage> sent_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_FAKE_TRANSPORT_H_
