// The message header, the main types, and the blocks that the host builds and
// the library passes on: ChatMessage, LoginData and RelayBlock.
#ifndef VEXA_PACKET_H_
#define VEXA_PACKET_H_

#include "vexa/platform.h"

#pragma pack(push, 1)

// The 12-byte header in front of every message. The reserved words belong to
// the transport; the library writes zero into both and reads neither.
struct PacketHeader {
  uint32_t reserved0;
  uint32_t reserved1;
  uint16_t mainType;
  uint16_t subType;
};

// Chat/0 payload, in both directions. The block has any length: the 36-byte
// head below, then a NUL-terminated text at offset 36.
struct ChatMessage {
  uint32_t senderKind;   // 0: a system message; otherwise written by senderId
  uint32_t senderId;     // on receipt: the peer whose history gets the entry
  uint32_t recipientId;  // read only when sending
  uint8_t unnamed[24];   // not read by the library
  char text[1];          // first byte of the NUL-terminated text
};

// The login block, given to IVexaClient::Login by value. Opaque to the library.
struct LoginData {
  uint8_t bytes[72];
};

// A relay block: sent as Relay/0, received as Relay/1. Opaque to the library.
struct RelayBlock {
  uint8_t bytes[88];
};

#pragma pack(pop)

// Bytes in front of ChatMessage::text.
enum { kChatMessageHeadSize = 36 };

// The main types; a message is written main/sub, as in Contact/5.
struct MainType {
  enum Value { Account = 0, Contact = 1, Chat = 2, Session = 4, Relay = 5 };
};

VEXA_STATIC_ASSERT(sizeof(PacketHeader) == 12, "PacketHeader size");
VEXA_STATIC_ASSERT(offsetof(PacketHeader, reserved0) == 0, "PacketHeader.reserved0");
VEXA_STATIC_ASSERT(offsetof(PacketHeader, reserved1) == 4, "PacketHeader.reserved1");
VEXA_STATIC_ASSERT(offsetof(PacketHeader, mainType) == 8, "PacketHeader.mainType");
VEXA_STATIC_ASSERT(offsetof(PacketHeader, subType) == 10, "PacketHeader.subType");

VEXA_STATIC_ASSERT(offsetof(ChatMessage, senderKind) == 0, "ChatMessage.senderKind");
VEXA_STATIC_ASSERT(offsetof(ChatMessage, senderId) == 4, "ChatMessage.senderId");
VEXA_STATIC_ASSERT(offsetof(ChatMessage, recipientId) == 8, "ChatMessage.recipientId");
VEXA_STATIC_ASSERT(offsetof(ChatMessage, unnamed) == 12, "ChatMessage.unnamed");
VEXA_STATIC_ASSERT(offsetof(ChatMessage, text) == kChatMessageHeadSize, "ChatMessage.text");
VEXA_STATIC_ASSERT(sizeof(ChatMessage) == kChatMessageHeadSize + 1, "ChatMessage size");

VEXA_STATIC_ASSERT(sizeof(LoginData) == 72, "LoginData size");
VEXA_STATIC_ASSERT(offsetof(LoginData, bytes) == 0, "LoginData.bytes");
VEXA_STATIC_ASSERT(sizeof(RelayBlock) == 88, "RelayBlock size");
VEXA_STATIC_ASSERT(offsetof(RelayBlock, bytes) == 0, "RelayBlock.bytes");

#endif  // VEXA_PACKET_H_
