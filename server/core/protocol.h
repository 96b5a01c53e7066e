// The server's side of the protocol: the wire's sub types and sizes by the
// server's names, what may wait for one recipient, and the little-endian
// field access that every handler uses. The codes of its answers are the
// host's names in vexa/codes.h. docs/protocol.md explains each value.
#ifndef VEXA_SERVER_CORE_PROTOCOL_H_
#define VEXA_SERVER_CORE_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "port/coding.h"
#include "vexa/codes.h"
#include "vexa/packet.h"
#include "vexa/records.h"
#include "wire/chat_block.h"
#include "wire/limits.h"
#include "wire/login_block.h"
#include "wire/messages.h"

namespace vexa::server {

// The sub types, payload sizes and limit are the wire's (wire/), by the
// names the handlers use.
namespace account = wire::account;
namespace contact = wire::contact;
namespace chat = wire::chat;
namespace session = wire::session;
namespace relay = wire::relay;
using wire::kChatEventSize;
using wire::kChatHeadSize;
using wire::kLoginSize;
using wire::kMaxPayload;
using wire::kRelayBlockSize;
using wire::kTextFieldSize;

// Whole UserRecords that fit one ContactBatch message.
inline constexpr size_t kContactsPerBatch = kMaxPayload / sizeof(UserRecord);

// What may wait in storage for one recipient: past either bound a message
// is refused with ChatEvent 5.
inline constexpr size_t kMaxQueuedMessages = 10000;
inline constexpr size_t kMaxQueuedBytes = size_t(4) << 20;

// Payload fields, through the one coding of little-endian integers.
inline uint32_t GetU32(const uint8_t* at) {
  return port::DecodeFixed32(at);
}
inline int32_t GetI32(const uint8_t* at) {
  return static_cast<int32_t>(port::DecodeFixed32(at));
}
inline void PutU32(uint8_t* at, uint32_t value) {
  port::EncodeFixed32(at, value);
}
inline void PutI32(uint8_t* at, int32_t value) {
  port::EncodeFixed32(at, static_cast<uint32_t>(value));
}

// The text of a NUL-terminated field of `size` bytes, or false when the field
// holds no NUL: such a text is malformed and refused, never cut.
inline bool FieldText(const uint8_t* field, size_t size, std::string* text) {
  const void* nul = std::memchr(field, '\0', size);
  if (nul == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(field),
               static_cast<size_t>(static_cast<const uint8_t*>(nul) - field));
  return true;
}

// Writes a text into a field of `size` bytes, zero-filling the rest. The
// caller keeps texts below `size` bytes, so the terminator always fits.
inline void PutField(uint8_t* field, size_t size, std::string_view text) {
  const size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

// "Account/1" and the like, for log lines.
std::string PairName(uint16_t main_type, uint16_t sub_type);

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_PROTOCOL_H_
