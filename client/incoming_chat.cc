// Received chat: a message, which the host gets first and the history of a
// stored contact then keeps, and a chat event, which only the host reads.
#include <cstddef>
#include <string>

#include "client/client_logic.h"
#include "client/payload.h"
#include "wire/chat_block.h"

namespace vexa::client {

namespace {

// The speaker of a system message in the history, GB2312 for "system message".
constexpr char kSystemSpeaker[] = "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2";
constexpr uint32_t kSenderKindSystem = VexaSenderKind::System;

}  // namespace

void CVexaClientLogicImpl::HandleChatMessage(const Payload& p) {
  const auto* message = reinterpret_cast<const ChatMessage*>(p.bytes);
  const uint32_t length = p.length;
  CallSink([message, length](IVexaClientSink* sink) { sink->OnChatMessage(message, length); });

  const wire::ChatHead head = wire::ReadChatHead(p.bytes, p.length);
  const UserInfo* sender = store_->FindUserInfoLocked(head.sender_id);
  if (sender == nullptr) return;  // only contacts have a history
  std::string name_spare;
  const char* name =
      head.sender_kind == kSenderKindSystem
          ? kSystemSpeaker
          : BoundedText(reinterpret_cast<const uint8_t*>(sender->record.profile.body),
                        sizeof(sender->record.profile.body), &name_spare);
  // A text that runs to the payload's end without a NUL is logged up to there.
  std::string text_spare;
  const char* text =
      BoundedText(p.bytes + wire::kChatHeadSize, p.length - wire::kChatHeadSize, &text_spare);
  store_->AppendChatLogLocked(head.sender_id, name, text);
}

void CVexaClientLogicImpl::HandleChatEvent(const Payload& p) {
  const void* payload = p.bytes;
  const uint32_t length = p.length;
  CallSink([payload, length](IVexaClientSink* sink) { sink->OnChatEvent(payload, length); });
}

}  // namespace vexa::client
