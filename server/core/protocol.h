// The server's side of the protocol: the sub types it receives and sends, the
// sizes of their payloads, and the little-endian field access that every
// handler uses. The codes of its answers are the host's names in
// vexa/codes.h. docs/protocol.md explains each value.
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

namespace vexa::server {

// Sub types, by main type. Requests come from the client; the rest go to it.
namespace account {
inline constexpr uint16_t kLogin = 1;          // request and reply (VersionInfo)
inline constexpr uint16_t kSubGroupList = 2;   // SubGroupInfo records
inline constexpr uint16_t kMyProfile = 3;      // one ProfileInfo
inline constexpr uint16_t kContactUpdate = 4;  // one UserRecord
inline constexpr uint16_t kContactBatch = 5;   // UserRecord records
inline constexpr uint16_t kContactBatchLast = 7;
}  // namespace account
namespace contact {
inline constexpr uint16_t kRequest = 0;   // request: target id; notice: ContactRequest
inline constexpr uint16_t kAnswer = 1;    // request: answer to a contact request
inline constexpr uint16_t kAnswered = 2;  // notice: ContactAnswer
inline constexpr uint16_t kRemark = 3;
inline constexpr uint16_t kRemove = 4;       // request: contact id; notice: ContactRemoved
inline constexpr uint16_t kCreateGroup = 5;  // request: name; answer: SubGroupAdded
inline constexpr uint16_t kRenameGroup = 6;
inline constexpr uint16_t kDeleteGroup = 7;
inline constexpr uint16_t kMoveContact = 8;
}  // namespace contact
namespace chat {
inline constexpr uint16_t kMessage = 0;
inline constexpr uint16_t kEvent = 1;  // ChatEvent, to the sender
}  // namespace chat
namespace session {
inline constexpr uint16_t kAccountData = 0;
inline constexpr uint16_t kValue = 1;
}  // namespace session
namespace relay {
inline constexpr uint16_t kBlock = 0;    // request: RelayBlock to a contact
inline constexpr uint16_t kData = 1;     // request: relay value; notice: RelayBlock
inline constexpr uint16_t kOnline = 2;   // notice: a contact's id
inline constexpr uint16_t kOffline = 3;  // notice: a contact's id
}  // namespace relay

// Payload sizes of the fixed-size requests.
inline constexpr size_t kLoginSize = sizeof(LoginData);  // u32 id, 64-byte password, u32 version
inline constexpr size_t kLoginPasswordOffset = 4;
inline constexpr size_t kLoginPasswordSize = 64;
inline constexpr size_t kLoginVersionOffset = 68;
inline constexpr size_t kTextFieldSize = 32;
inline constexpr size_t kRelayBlockSize = sizeof(RelayBlock);
inline constexpr size_t kChatHeadSize = kChatMessageHeadSize;
inline constexpr size_t kChatEventSize = 8;
// The largest payload either side sends (the client registers this limit).
inline constexpr uint32_t kMaxPayload = 102400;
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
