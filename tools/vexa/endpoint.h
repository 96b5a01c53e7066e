// The server's address as the transport takes it: an IPv4 address in host
// order, from a dotted address or a name.
#ifndef VEXA_TOOLS_VEXA_ENDPOINT_H_
#define VEXA_TOOLS_VEXA_ENDPOINT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::cli {

// "a.b.c.d" with each part 0..255 and nothing else; host order (127.0.0.1 is
// 0x7F000001).
std::optional<uint32_t> ParseDottedIpv4(std::string_view text);

// A dotted address, or a name looked up for its first IPv4 address.
std::optional<uint32_t> ResolveIpv4(const std::string& host, std::string* error);

// The dotted form of a host-order address.
std::string FormatIpv4(uint32_t address);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_ENDPOINT_H_
