// Received chat: a message, which the host gets first and the history of a
// stored contact then keeps, and a chat event, which only the host reads.
#include <string>

#include "client/incoming.h"
#include "client/payload.h"

namespace vexa::client {

namespace {

// The speaker of a system message in the history, GB2312 for "system message".
constexpr char kSystemSpeaker[] = "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2";

constexpr uint32_t kSenderKindOffset = 0;
constexpr uint32_t kSenderIdOffset = 4;
constexpr uint32_t kSenderKindSystem = 0;

}  // namespace

void HandleChatMessage(Delivery& d) {
  const auto* message = reinterpret_cast<const ChatMessage*>(d.payload);
  const uint32_t length = d.length;
  d.Tell([message, length](IVexaClientSink* sink) { sink->OnChatMessage(message, length); });

  const uint32_t senderId = port::DecodeFixed32(d.payload + kSenderIdOffset);
  const UserInfo* sender = d.store().FindUserInfo(senderId);
  if (sender == nullptr) return;  // only contacts have a history
  std::string name_spare;
  const char* name =
      port::DecodeFixed32(d.payload + kSenderKindOffset) == kSenderKindSystem
          ? kSystemSpeaker
          : BoundedText(reinterpret_cast<const uint8_t*>(sender->record.profile.body),
                        sizeof(sender->record.profile.body), &name_spare);
  // A text that runs to the payload's end without a NUL is logged up to there.
  std::string text_spare;
  const char* text =
      BoundedText(d.payload + kChatMessageHeadSize, d.length - kChatMessageHeadSize, &text_spare);
  d.store().AppendChatLog(senderId, name, text);
}

void HandleChatEvent(Delivery& d) {
  const void* payload = d.payload;
  const uint32_t length = d.length;
  d.Tell([payload, length](IVexaClientSink* sink) { sink->OnChatEvent(payload, length); });
}

}  // namespace vexa::client
