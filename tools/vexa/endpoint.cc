// Parsing, looking up and printing IPv4 addresses.
#include "tools/vexa/endpoint.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "tools/vexa/options.h"

namespace vexa::cli {

std::optional<uint32_t> ParseDottedIpv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const std::string_view piece = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    const std::optional<uint32_t> value = ParseU32(piece);
    if (!value || *value > 255) return std::nullopt;
    address = (address << 8) | *value;
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return address;
}

std::optional<uint32_t> ResolveIpv4(const std::string& host, std::string* error) {
  if (const auto dotted = ParseDottedIpv4(host)) return dotted;
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) {
    *error = "cannot look up " + host + ": the network is not available";
    return std::nullopt;
  }
#endif
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    *error = "cannot find the server " + host + " (no IPv4 address for that name)";
    return std::nullopt;
  }
  sockaddr_in in;
  std::memcpy(&in, found->ai_addr, sizeof(in));
  freeaddrinfo(found);
  return ntohl(in.sin_addr.s_addr);
}

std::string FormatIpv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace vexa::cli
