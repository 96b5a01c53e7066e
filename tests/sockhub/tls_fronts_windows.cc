// The TLS fronts for a Windows test program, which runs under Wine: the
// native program sockhub_tls_fronts (OpenSSL), started through Wine's
// CreateProcess, which runs Unix programs too. It connects back to a
// loopback port of ours; the connection carries its commands, and its end
// (when this process ends, however it ends) ends the program.

// Winsock before the rest of Windows.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tests/sockhub/tls_fronts.h"

#ifndef VEXA_TLS_FRONTS_PROGRAM
#error "VEXA_TLS_FRONTS_PROGRAM names the native sockhub_tls_fronts"
#endif

namespace sockhub::testing {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "the TLS fronts cannot start: %s\n", what.c_str());
  std::abort();
}

// Wine shows the Unix root as drive Z:.
std::string WindowsPath(const std::string& unix_path) {
  std::string out = "Z:";
  for (const char c : unix_path) out += c == '/' ? '\\' : c;
  return out;
}

class SpawnedFronts final : public TlsFronts {
 public:
  SpawnedFronts() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Die("no Winsock");
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      Die("no control listener");
    }
    std::string command = "\"" + WindowsPath(VEXA_TLS_FRONTS_PROGRAM) + "\" --control " +
                          std::to_string(ntohs(address.sin_port));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      Die("cannot run " + command + " (error " + std::to_string(GetLastError()) + ")");
    }
    // A Unix program has no Windows handles to speak of; nothing to wait on.
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);

    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait{60, 0};
    if (select(0, &ready, nullptr, nullptr, &wait) != 1) Die(command + " did not call back");
    control_ = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (control_ == INVALID_SOCKET) Die("no control connection");
    DWORD bound = 60000;
    setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound),
               sizeof bound);

    const std::string head = ReadLine();
    if (head.rfind("authority ", 0) != 0) Die("the program said: " + head);
    const size_t length = std::strtoul(head.c_str() + 10, nullptr, 10);
    authority_ = ReadBytes(length);
  }

  const std::string& authority_pem() override { return authority_; }

  uint16_t Open(FrontCertificate certificate, uint16_t inner_port) override {
    std::lock_guard<std::mutex> lock(mu_);
    Send(std::string("open ") + Name(certificate) + " " + std::to_string(inner_port) + "\n");
    const std::string reply = ReadLine();
    return reply.rfind("port ", 0) == 0 ? uint16_t(std::strtoul(reply.c_str() + 5, nullptr, 10))
                                        : 0;
  }

  void Close(uint16_t port) override {
    std::lock_guard<std::mutex> lock(mu_);
    Send("close " + std::to_string(port) + "\n");
    ReadLine();
  }

 private:
  void Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const int n = send(control_, text.data() + done, int(text.size() - done), 0);
      if (n <= 0) Die("the program is gone");
      done += size_t(n);
    }
  }

  std::string ReadBytes(size_t count) {
    std::string out;
    while (out.size() < count) {
      if (buffered_.empty()) Fill();
      const size_t take = std::min(count - out.size(), buffered_.size());
      out.append(buffered_, 0, take);
      buffered_.erase(0, take);
    }
    return out;
  }

  std::string ReadLine() {
    size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) Fill();
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }

  void Fill() {
    char chunk[4096];
    const int n = recv(control_, chunk, sizeof chunk, 0);
    if (n <= 0) Die("the program stopped answering");
    buffered_.append(chunk, size_t(n));
  }

  std::mutex mu_;
  SOCKET control_ = INVALID_SOCKET;
  std::string buffered_;
  std::string authority_;
};

}  // namespace

TlsFronts& TlsFronts::Get() {
  // Never destroyed: the control connection ends with the process.
  static SpawnedFronts* fronts = new SpawnedFronts();
  return *fronts;
}

}  // namespace sockhub::testing
