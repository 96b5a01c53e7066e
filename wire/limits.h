// The protocol's size limits, shared by the library, the transport's default,
// the server, the tools and the tests. Header only.
#ifndef VEXA_WIRE_LIMITS_H_
#define VEXA_WIRE_LIMITS_H_

#include <cstdint>

namespace vexa::wire {

// The largest payload either side sends in one message. The library registers
// it with the transport, the server's frame decoder refuses a frame above it,
// and a sender that has more to say splits it (a contact list) or refuses it
// (a chat text).
inline constexpr uint32_t kMaxPayload = 102400;

}  // namespace vexa::wire

#endif  // VEXA_WIRE_LIMITS_H_
