// A host of the shipped library as a process of its own, so that a test can
// end a user's session the way a user does: by ending the program. Usage:
//   e2e_host_child PORT USER PASSWORD [accept]
// It logs in, prints "ready" once the account data is there, then one line
// per relay value ("relay VALUE FLAG"), chat message ("chat SENDER"),
// contact request ("request USER", accepted with `accept`) and updated
// contact ("updated USER"), and exits when its standard input ends (or when
// killed).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/library_host.h"

namespace {

class PrintingHost final : public IVexaClientSink {
 public:
  void OnConnectState(int32_t state) override {
    if (state == 2) connected = true;
    Print("state " + std::to_string(state));
  }
  void OnUserDataReady(VersionInfo) override { Print("ready"); }
  void OnChatMessage(const ChatMessage* message, uint32_t) override {
    Print("chat " + std::to_string(message->senderId));
  }
  void OnChatEvent(const void*, uint32_t) override {}
  void OnContactRequest(uint32_t user, const uint8_t*) override {
    Print("request " + std::to_string(user));
    if (accept) client->AnswerContactRequest(user, true);
  }
  void OnRelayValue(uint32_t value, uint32_t flag) override {
    Print("relay " + std::to_string(value) + " " + std::to_string(flag));
  }
  void OnRelayData(const RelayBlock*) override {}
  void OnContactAnswer(uint32_t, const char*, uint32_t) override {}
  void OnContactUpdated(uint32_t user) override { Print("updated " + std::to_string(user)); }
  void OnContactRemoved(uint32_t) override {}
  void OnReserved() override {}
  void OnSubGroupAdded(int32_t) override {}

  std::atomic<bool> connected{false};
  bool accept = false;
  IVexaClient* client = nullptr;

 private:
  static void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: e2e_host_child PORT USER PASSWORD [accept]\n");
    return 2;
  }
  auto* host = new PrintingHost;  // lives until the process ends, like a host's
  host->accept = argc == 5 && std::string(argv[4]) == "accept";
  IVexaClient* client = CreateVexaLogic();
  host->client = client;
  if (client == nullptr || !client->Initialize(host) ||
      !client->Connect(0x7F000001, static_cast<uint32_t>(std::atoi(argv[1])))) {
    return 1;
  }
  // A login sent before the connection is up would be dropped.
  for (int i = 0; i < 1000 && !host->connected; ++i) usleep(10000);
  if (!host->connected) return 1;
  client->Login(vexa::wire::EncodeLogin(static_cast<uint32_t>(std::atoi(argv[2])), argv[3]));
  char buffer[256];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
  _exit(0);
}
