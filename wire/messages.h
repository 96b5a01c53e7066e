// The messages of the protocol: the sub types of each main type (the main
// types are vexa/packet.h's MainType), the layouts of the small payloads that
// no record describes, and the text fields. The codes these messages carry
// are the host's names in vexa/codes.h, included here so that one include
// gives a sender or a reader the whole vocabulary. docs/protocol.md explains
// each message. Header only.
#ifndef VEXA_WIRE_MESSAGES_H_
#define VEXA_WIRE_MESSAGES_H_

#include <cstddef>
#include <cstdint>

#include "vexa/codes.h"
#include "vexa/packet.h"
#include "vexa/records.h"

namespace vexa::wire {

// Sub types, by main type. Requests come from the client; the rest go to it.
namespace account {
inline constexpr uint16_t kLogin = 1;             // request (LoginData) and reply (VersionInfo)
inline constexpr uint16_t kSubGroupList = 2;      // SubGroupInfo records
inline constexpr uint16_t kMyProfile = 3;         // one ProfileInfo
inline constexpr uint16_t kContactUpdate = 4;     // one UserRecord
inline constexpr uint16_t kContactBatch = 5;      // UserRecord records
inline constexpr uint16_t kContactBatchMore = 6;  // read as Account/5; the server sends none
inline constexpr uint16_t kContactBatchLast = 7;  // UserRecord records, the list's end
}  // namespace account
namespace contact {
inline constexpr uint16_t kRequest = 0;      // request: target id; notice: ContactRequest
inline constexpr uint16_t kAnswer = 1;       // request: the answer to a contact request
inline constexpr uint16_t kAnswered = 2;     // notice: ContactAnswer
inline constexpr uint16_t kRemark = 3;       // request: contact id, remark field
inline constexpr uint16_t kRemove = 4;       // request: contact id; notice: ContactRemoved
inline constexpr uint16_t kCreateGroup = 5;  // request: name field; answer: SubGroupAdded
inline constexpr uint16_t kRenameGroup = 6;  // request: group id, name field
inline constexpr uint16_t kDeleteGroup = 7;  // request: group id
inline constexpr uint16_t kMoveContact = 8;  // request: contact id, group id
}  // namespace contact
namespace chat {
inline constexpr uint16_t kMessage = 0;  // a chat block (wire/chat_block.h), both ways
inline constexpr uint16_t kEvent = 1;    // ChatEvent, to the sender
}  // namespace chat
namespace session {
inline constexpr uint16_t kAccountData = 0;  // request, empty: send the account's data
inline constexpr uint16_t kValue = 1;        // request: one u32
}  // namespace session
namespace relay {
inline constexpr uint16_t kBlock = 0;    // request: a RelayBlock to a contact
inline constexpr uint16_t kData = 1;     // request: a relay value; notice: RelayBlock
inline constexpr uint16_t kOnline = 2;   // notice: a contact's id
inline constexpr uint16_t kOffline = 3;  // notice: a contact's id
}  // namespace relay

// One little-endian u32: Contact/4, Session/1, the relay values, an id.
inline constexpr size_t kU32Size = 4;

// A text field is 32 bytes and carries at most 30 bytes of text, so that its
// last two bytes are always zero: remarks and group names.
inline constexpr size_t kTextFieldSize = 32;
inline constexpr size_t kTextFieldMaxText = 30;

// Contact/0 notice: the requester's id, then the 116 bytes of its profile
// body that the host reads.
inline constexpr size_t kContactRequestDetailsOffset = 4;
inline constexpr size_t kContactRequestSize =
    kContactRequestDetailsOffset + sizeof(ProfileInfo::body);
// Contact/1 request: the requester's id, the answer (VexaContactAnswer::
// Accepted or Refused), a text field.
inline constexpr size_t kAnswerRequestSize = 8 + kTextFieldSize;
// Contact/2 notice: the answering user's id, the code (VexaContactAnswer),
// then a text up to the payload's end.
inline constexpr size_t kContactAnswerCodeOffset = 4;
inline constexpr size_t kContactAnswerTextOffset = 8;

// Chat/1: a u32 code (VexaChatEvent) and a u32 user id.
inline constexpr size_t kChatEventSize = kVexaChatEventSize;
inline constexpr size_t kChatEventCodeOffset = 0;
inline constexpr size_t kChatEventUserOffset = 4;

// Relay/0 and Relay/1.
inline constexpr size_t kRelayBlockSize = sizeof(RelayBlock);

static_assert(kContactRequestSize == 120, "Contact/0 is the id and 116 bytes of details");
static_assert(kAnswerRequestSize == 40, "Contact/1 is two u32 and a text field");
static_assert(kChatEventSize == 8, "Chat/1 is two u32");
static_assert(kRelayBlockSize == 88, "a relay block is 88 bytes");

}  // namespace vexa::wire

#endif  // VEXA_WIRE_MESSAGES_H_
