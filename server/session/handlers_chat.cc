// Chat requests: a message (Chat/0) goes only to a contact, with the sender
// set from the session, never from the client: straight to the recipient's
// connection when it is online (through the router, written from this
// thread once the read's frames are handled: FlushForwarded), otherwise
// stored until its next login and the sender told so once that is durable.
#include <cstring>
#include <utility>

#include "server/session/session.h"

namespace vexa::server {

bool Session::HandleChat(uint16_t sub_type, const uint8_t* payload, uint32_t length) {
  if (sub_type != chat::kMessage) {
    Refuse(MainType::Chat, sub_type, "not a request");
    return true;
  }
  const uint32_t recipient = wire::ReadChatHead(payload, length).recipient_id;
  if (!wire::ChatIsWhole(payload, length)) {
    hub_.metrics().messages_refused.Add(VexaChatEvent::Malformed);
    SendNow(ChatEventFrame(VexaChatEvent::Malformed, recipient));
    Refuse(MainType::Chat, sub_type, "malformed message");
    return true;
  }
  if (contacts_.count(recipient) == 0) {
    hub_.metrics().messages_refused.Add(VexaChatEvent::NotContact);
    SendNow(ChatEventFrame(VexaChatEvent::NotContact, recipient));
    Refuse(MainType::Chat, sub_type, "the recipient is not a contact");
    return true;
  }
  hub_.CountMessage();
  // Built in the session's own buffer, which the router copies from: no
  // allocation per message on the way straight through.
  MakeFrameInto(&chat_frame_, MainType::Chat, chat::kMessage, payload, length);
  wire::WriteChatSender(chat_frame_.data() + 12, VexaSenderKind::User, user_);
  if (hub_.router().SendChat(recipient, chat_frame_, *forwarded_)) {
    hub_.metrics().messages_routed.Add();
    // A long read is written out in parts, so that its first messages do
    // not wait for the handling of all the rest.
    forwarded_bytes_ += chat_frame_.size();
    if (forwarded_bytes_ >= kForwardedWrite) FlushForwarded();
  } else {
    QueueChat(recipient, chat_frame_);
  }
  return true;
}

void Session::QueueChat(uint32_t recipient, Frame frame) {
  struct Result {
    uint32_t code = VexaChatEvent::Queued;
    bool delivered = false;  // the recipient came online meanwhile
  };
  // Shared by the work, which stores it, and the step after the commit,
  // which hands it on: the message is held once.
  auto item = std::make_shared<OutboxItem>();
  item->owner = recipient;
  item->kind = OutboxKind::kMessage;
  item->peer = user_;
  item->body.assign(reinterpret_cast<const char*>(FramePayload(frame)), FramePayloadSize(frame));
  const size_t held = item->body.size();
  Hub* hub = &hub_;
  Store<Result>(
      [hub, item](Storage& storage, Result& result, std::vector<Delivery>&) {
        if (!hub->StoreMessage(storage, *item)) result.code = VexaChatEvent::RecipientFull;
      },
      [this, recipient](bool durable, Result& result) {
        ServerMetrics& metrics = hub_.metrics();
        if (!durable) {
          metrics.messages_refused.Add(VexaChatEvent::NotStored);
          SendNow(ChatEventFrame(VexaChatEvent::NotStored, recipient));
          Refuse(MainType::Chat, chat::kMessage, "could not be stored");
        } else if (result.code == VexaChatEvent::RecipientFull) {
          metrics.messages_refused.Add(VexaChatEvent::RecipientFull);
          SendNow(ChatEventFrame(VexaChatEvent::RecipientFull, recipient));
          Refuse(MainType::Chat, chat::kMessage, "too many messages wait for the recipient");
        } else {
          metrics.messages_stored.Add();
          if (!result.delivered) SendNow(ChatEventFrame(VexaChatEvent::Queued, recipient));
        }
      },
      held,
      [hub, item](Result& result) {
        // The recipient may have come online since the message missed it
        // (by a login earlier in this batch, too): it gets it now, and its
        // sender is told nothing.
        if (result.code != VexaChatEvent::Queued || !hub->router().IsOnline(item->owner)) return;
        Delivery delivery;
        delivery.user = item->owner;
        delivery.frames.push_back(OutFrame{
            MakeFrame(MainType::Chat, chat::kMessage, item->body.data(), item->body.size()),
            item->id});
        result.delivered = hub->router().Deliver(std::move(delivery));
      });
}

}  // namespace vexa::server
