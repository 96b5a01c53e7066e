// The chat block against byte images: a whole block as EncodeChat builds it,
// its head read from blocks of every length, the sender words rewritten in
// place, and what counts as a whole message.
#include "wire/chat_block.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::wire {
namespace {

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Kind 1, sender 0x0A0B0C0D, recipient 0x11223344, the unnamed bytes 'h',
// text "hi".
const std::string kImage = std::string("\x01\0\0\0", 4) + std::string("\x0D\x0C\x0B\x0A", 4) +
                           std::string("\x44\x33\x22\x11", 4) + std::string(24, 'h') +
                           std::string("hi\0", 3);

TEST(ChatBlockTest, EncodesTheHeadTheUnnamedBytesAndTheTerminatedText) {
  const struct {
    const char* name;
    ChatHead head;
    std::string text;
    char fill;
    std::string image;
  } cases[] = {
      {"a user's message", {1, 0x0A0B0C0D, 0x11223344}, "hi", 'h', kImage},
      {"a system message, an empty text",
       {0, 42, 1},
       "",
       '\0',
       std::string("\0\0\0\0", 4) + std::string("\x2A\0\0\0", 4) + std::string("\x01\0\0\0", 4) +
           std::string(24, '\0') + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeChat(c.head, c.text, c.fill), c.image);
  }
}

TEST(ChatBlockTest, ReadsEachHeadWordOnlyWhenTheBlockReachesPastIt) {
  const struct {
    size_t length;
    uint32_t kind, sender, recipient;
  } cases[] = {
      {0, 0, 0, 0},
      {3, 0, 0, 0},
      {4, 1, 0, 0},
      {7, 1, 0, 0},
      {8, 1, 0x0A0B0C0D, 0},
      {11, 1, 0x0A0B0C0D, 0},
      {12, 1, 0x0A0B0C0D, 0x11223344},
      {kChatHeadSize, 1, 0x0A0B0C0D, 0x11223344},
      {kImage.size(), 1, 0x0A0B0C0D, 0x11223344},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const ChatHead head = ReadChatHead(Bytes(kImage), c.length);
    EXPECT_EQ(head.sender_kind, c.kind);
    EXPECT_EQ(head.sender_id, c.sender);
    EXPECT_EQ(head.recipient_id, c.recipient);
  }
}

TEST(ChatBlockTest, WritingTheHeadLeavesTheUnnamedBytesAndTheTextAlone) {
  std::string block = std::string(kChatHeadSize, 'h') + std::string("hi\0", 3);
  WriteChatHead(reinterpret_cast<uint8_t*>(block.data()), {1, 0x0A0B0C0D, 0x11223344});
  EXPECT_EQ(block, kImage);
}

TEST(ChatBlockTest, WritingTheSenderLeavesTheRecipientAndTheRestAlone) {
  std::string block = kImage;
  WriteChatSender(reinterpret_cast<uint8_t*>(block.data()), 0, 0x01020304);
  EXPECT_EQ(block, std::string("\0\0\0\0", 4) + std::string("\x04\x03\x02\x01", 4) +
                       kImage.substr(kChatRecipientOffset));
}

TEST(ChatBlockTest, AWholeMessageHasItsHeadAndATerminatorAfterIt) {
  const std::string head_only = kImage.substr(0, kChatHeadSize);
  const struct {
    const char* name;
    std::string block;
    bool whole;
  } cases[] = {
      {"head and text", kImage, true},
      {"head and only the terminator", head_only + std::string(1, '\0'), true},
      {"bytes after the terminator", kImage + "tail", true},
      {"the head alone", head_only, false},
      {"a text without terminator", head_only + "abc", false},
      {"shorter than the head", kImage.substr(0, 20), false},
      {"a NUL inside the head does not count", std::string(kChatHeadSize, '\0') + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatIsWhole(Bytes(c.block), c.block.size()), c.whole);
  }
}

TEST(ChatBlockTest, TheLongestTextFillsOnePayload) {
  const std::string block = EncodeChat({1, 2, 3}, std::string(kMaxChatText, 't'));
  EXPECT_EQ(block.size(), size_t{kMaxPayload});
  EXPECT_EQ(block.back(), '\0');
}

}  // namespace
}  // namespace vexa::wire
