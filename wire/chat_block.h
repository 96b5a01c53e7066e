// The chat block (Chat/0, both ways, ChatMessage): a 36-byte head (u32
// sender kind, u32 sender id, u32 recipient id, 24 bytes no one reads), then
// a NUL-terminated text. The one place that lays it out: senders build it
// here, readers take its head and text here. Header only.
#ifndef VEXA_WIRE_CHAT_BLOCK_H_
#define VEXA_WIRE_CHAT_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "port/coding.h"
#include "vexa/packet.h"
#include "wire/limits.h"

namespace vexa::wire {

inline constexpr size_t kChatSenderKindOffset = offsetof(ChatMessage, senderKind);
inline constexpr size_t kChatSenderIdOffset = offsetof(ChatMessage, senderId);
inline constexpr size_t kChatRecipientOffset = offsetof(ChatMessage, recipientId);
inline constexpr size_t kChatUnnamedOffset = offsetof(ChatMessage, unnamed);
inline constexpr size_t kChatUnnamedSize = sizeof(ChatMessage::unnamed);
inline constexpr size_t kChatHeadSize = kChatMessageHeadSize;
// The longest text one message carries: the head and the terminator take
// the rest of the payload.
inline constexpr size_t kMaxChatText = kMaxPayload - kChatHeadSize - 1;

static_assert(kChatHeadSize == 36 && kChatUnnamedOffset + kChatUnnamedSize == kChatHeadSize,
              "the text follows the 24 unnamed bytes");

// The three words of a chat block's head.
struct ChatHead {
  uint32_t sender_kind = 0;  // VexaSenderKind
  uint32_t sender_id = 0;
  uint32_t recipient_id = 0;
};

// The head of the `length` bytes at `block`. Each word is read when the bytes
// reach past it and is 0 otherwise, so that a block too short to be a message
// still names its recipient in the refusal.
inline ChatHead ReadChatHead(const uint8_t* block, size_t length) {
  ChatHead head;
  if (length >= kChatSenderKindOffset + 4)
    head.sender_kind = port::DecodeFixed32(block + kChatSenderKindOffset);
  if (length >= kChatSenderIdOffset + 4)
    head.sender_id = port::DecodeFixed32(block + kChatSenderIdOffset);
  if (length >= kChatRecipientOffset + 4)
    head.recipient_id = port::DecodeFixed32(block + kChatRecipientOffset);
  return head;
}

// Sets the sender words of the block at `block` (at least kChatHeadSize
// bytes), leaving the recipient and the rest untouched: what the server does
// to every message it passes on.
inline void WriteChatSender(uint8_t* block, uint32_t sender_kind, uint32_t sender_id) {
  port::EncodeFixed32(block + kChatSenderKindOffset, sender_kind);
  port::EncodeFixed32(block + kChatSenderIdOffset, sender_id);
}

// Writes the head's three words at the front of the block at `block` (at
// least kChatHeadSize bytes), leaving the unnamed bytes and the text alone:
// for a sender that builds its messages in a buffer of its own.
inline void WriteChatHead(uint8_t* block, const ChatHead& head) {
  port::EncodeFixed32(block + kChatSenderKindOffset, head.sender_kind);
  port::EncodeFixed32(block + kChatSenderIdOffset, head.sender_id);
  port::EncodeFixed32(block + kChatRecipientOffset, head.recipient_id);
}

// A whole block: the head, the 24 unnamed bytes set to `unnamed_fill`, the
// text and its terminator. The caller keeps a NUL out of `text` and the text
// within kMaxChatText where the block is to be sent.
inline std::string EncodeChat(const ChatHead& head, std::string_view text,
                              char unnamed_fill = '\0') {
  std::string block(kChatHeadSize, unnamed_fill);
  WriteChatHead(reinterpret_cast<uint8_t*>(block.data()), head);
  block.append(text);
  block.push_back('\0');
  return block;
}

// True when the `length` bytes at `block` hold a whole head and a terminated
// text after it: the least a message must be to be passed on.
inline bool ChatIsWhole(const uint8_t* block, size_t length) {
  return length >= kChatHeadSize &&
         std::memchr(block + kChatHeadSize, '\0', length - kChatHeadSize) != nullptr;
}

}  // namespace vexa::wire

#endif  // VEXA_WIRE_CHAT_BLOCK_H_
