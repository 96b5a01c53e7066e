// What vexa says for each server event: chat, contact requests and answers,
// contact and group notices, presence and relay data.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "tools/text/gbk_text.h"
#include "tools/vexa/host.h"
#include "wire/chat_block.h"
#include "wire/messages.h"

namespace vexa::cli {

using text::FieldText;
using text::GbkToUtf8;
using text::TerminalSafe;

namespace {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

uint32_t U32At(std::string_view bytes, size_t offset) {
  uint32_t value = 0;
  if (bytes.size() >= offset + 4) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// What the codes of a contact answer mean, as the server sends them.
std::string AnswerMeaning(uint32_t code, const std::string& who) {
  switch (code) {
    case VexaContactAnswer::Accepted:
      return who + " accepted your contact request";
    case VexaContactAnswer::Refused:
      return who + " refused your contact request";
    case VexaContactAnswer::NoSuchUser:
      return "contact request refused: there is no user " + who;
    case VexaContactAnswer::Yourself:
      return "contact request refused: you cannot add yourself";
    case VexaContactAnswer::AlreadyContact:
      return "contact request refused: " + who + " is already your contact";
    case VexaContactAnswer::TooManyRequests:
      return "contact request for " + who +
             " refused: too many of your requests wait for an answer";
    case VexaContactAnswer::ListFull:
      return "contact request for " + who + " refused: a contact list is full";
    case VexaContactAnswer::NotStored:
      return "contact request for " + who + " failed: the server could not store it";
    default:
      return "answer to your contact request for " + who + ": code " + std::to_string(code);
  }
}

const char* AnswerName(uint32_t code) {
  switch (code) {
    case VexaContactAnswer::Accepted:
      return "accepted";
    case VexaContactAnswer::Refused:
      return "refused";
    case VexaContactAnswer::NoSuchUser:
      return "no_such_user";
    case VexaContactAnswer::Yourself:
      return "yourself";
    case VexaContactAnswer::AlreadyContact:
      return "already_contact";
    case VexaContactAnswer::TooManyRequests:
      return "too_many_requests";
    case VexaContactAnswer::ListFull:
      return "list_full";
    case VexaContactAnswer::NotStored:
      return "server_error";
    default:
      return "unknown";
  }
}

}  // namespace

const LoginRefusal* FindSessionEnd(uint32_t code) {
  static constexpr LoginRefusal kEnds[] = {
      {"replaced", "another login of this account replaced this session"},
      {"kicked", "the server's operator closed this session"},
      {"disabled", "this account has been disabled"},
  };
  // SessionReplaced, SessionClosedByOperator, AccountDisabled, in order.
  const uint32_t first = VexaChatEvent::SessionReplaced;
  if (code < first || code >= first + std::size(kEnds)) return nullptr;
  return &kEnds[code - first];
}

namespace {

// The local time now, as "HH:MM" and as "YYYY-MM-DD HH:MM:SS".
void LocalNow(std::string* short_time, std::string* long_time) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%H:%M", &local);
  *short_time = buffer;
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  *long_time = buffer;
}

}  // namespace

const LoginRefusal* FindLoginRefusal(uint32_t status) {
  // One reason for an unknown user and a wrong password, as the server
  // gives it, so that accounts cannot be probed.
  static constexpr LoginRefusal kRefusals[] = {
      {"wrong_password", "unknown user or wrong password"},
      {"malformed", "the login was malformed (a password of 1 to 63 bytes is needed)"},
      {"throttled",
       "too many failed attempts for this account or from this address (wait a few minutes "
       "before trying again)"},
      {"unavailable", "the server is busy or cannot reach its database (try again shortly)"},
  };
  if (status == VexaLoginStatus::Accepted || status > std::size(kRefusals)) return nullptr;
  return &kRefusals[status - 1];
}

void Host::OnChatMessage(const ChatMessageEvent& e) {
  const std::string_view payload = e.payload;
  if (payload.size() < wire::kChatHeadSize) {
    Emit(EventReport(
        "chat", Json{{"malformed", true}, {"data", Hex(payload)}},
        "a chat message too short to read (" + std::to_string(payload.size()) + " bytes)"));
    return;
  }
  const wire::ChatHead head =
      wire::ReadChatHead(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  const uint32_t kind = head.sender_kind;
  const uint32_t from = head.sender_id;
  const std::string text = GbkToUtf8(
      FieldText(payload.data() + wire::kChatHeadSize, payload.size() - wire::kChatHeadSize));
  const std::string name = e.sender ? ProfileName(e.sender->record.profile) : std::string();
  const std::string remark =
      e.sender ? GbkToUtf8(FieldText(e.sender->record.remark)) : std::string();
  std::string short_time, long_time;
  LocalNow(&short_time, &long_time);
  Json fields;
  fields["from"] = from;
  fields["name"] = name;
  fields["remark"] = remark;
  fields["system"] = kind == VexaSenderKind::System;
  fields["contact"] = e.sender.has_value();
  fields["time"] = long_time;
  fields["message"] = text;
  std::string shown = kind == VexaSenderKind::System ? "system message"
                      : e.sender                     ? Labelled(from, ContactLabel(*e.sender))
                                                     : Labelled(from, name);
  if (kind != VexaSenderKind::System && !e.sender)
    shown += " (not a contact; not kept in the history)";
  Emit(EventReport("chat", std::move(fields),
                   "[" + short_time + "] " + shown + ": " + Indented(TerminalSafe(text), 4)));
}

void Host::OnChatEvent(const ChatEventEvent& e) {
  if (e.payload.size() < wire::kChatEventSize) {
    Emit(EventReport("chat_event", Json{{"data", Hex(e.payload)}},
                     "the server sent a chat notice vexa cannot read (" +
                         std::to_string(e.payload.size()) + " bytes)"));
    return;
  }
  const uint32_t code = U32At(e.payload, wire::kChatEventCodeOffset);
  const uint32_t to = U32At(e.payload, wire::kChatEventUserOffset);
  const uint32_t refused = VexaChatEvent::LoginRefused;
  if (!session_ready_ && code > refused && FindLoginRefusal(code - refused) != nullptr) {
    // Why the login is refused: said with the login's end, when the server
    // closes the connection.
    login_refusal_ = code - refused;
    return;
  }
  if (FindSessionEnd(code) != nullptr) {
    // Why the server closes the session: said when it does.
    session_end_ = code;
    return;
  }
  const std::string who = Who(to);
  std::string text;
  const char* name = "unknown";
  // The message the notice is about: the oldest to that recipient that no
  // notice has named (the server answers a session's messages in order).
  std::optional<uint64_t> message;
  if (code >= VexaChatEvent::Queued && code <= VexaChatEvent::NotStored) {
    auto found = unnamed_says_.find(to);
    if (found != unnamed_says_.end() && !found->second.empty()) {
      message = found->second.front();
      found->second.pop_front();
    }
  }
  switch (code) {
    case VexaChatEvent::Queued:
      name = "queued";
      text = "message to " + who + " queued: they are offline and get it at their next login";
      break;
    case VexaChatEvent::NotContact:
      name = "not_contact";
      text = "message to " + who + " refused by the server: not a contact";
      break;
    case VexaChatEvent::Malformed:
      name = "malformed";
      text = "message to " + who + " refused by the server: malformed";
      break;
    case VexaChatEvent::RateLimited:
      name = "rate_limit";
      text = "message to " + who + " refused by the server: too many messages, slow down";
      break;
    case VexaChatEvent::RecipientFull:
      name = "mailbox_full";
      text = "message to " + who + " refused by the server: too many messages wait for them";
      break;
    case VexaChatEvent::NotStored:
      name = "server_error";
      text = "message to " + who + " failed: the server could not store it";
      break;
    default:
      text = "chat notice code " + std::to_string(code) + " about " + who;
  }
  Json fields{{"code", code}, {"result", name}, {"to", to}};
  if (message) {
    fields["message"] = *message;
    // "message to ..." becomes "message #N to ...".
    if (text.compare(0, 8, "message ") == 0) {
      text.insert(8, "#" + std::to_string(*message) + " ");
    }
  }
  Emit(EventReport("chat_event", std::move(fields), text));
}

void Host::OnContactRequest(const ContactRequestEvent& e) {
  contact_requests_.insert(e.user_id);
  const std::string name = GbkToUtf8(FieldText(e.details.data(), e.details.size()));
  request_names_[e.user_id] = name;
  const std::string id = std::to_string(e.user_id);
  Emit(EventReport("contact_request", Json{{"from", e.user_id}, {"name", name}},
                   Labelled(e.user_id, name) + " asks to become your contact (accept " + id +
                       " or refuse " + id + ")"));
}

void Host::OnRelayValue(const RelayValueEvent& e) {
  // The server reports presence as relay values: the user's id, 1 online.
  const bool online = e.flag != VexaPresence::Offline;
  presence_[e.value] = online;
  Emit(EventReport("presence",
                   Json{{"user", e.value}, {"name", ContactName(e.value)}, {"online", online}},
                   Who(e.value) + (online ? " is online" : " is offline")));
}

void Host::OnRelayData(const RelayDataEvent& e) {
  const std::string_view bytes(reinterpret_cast<const char*>(e.block.bytes), sizeof(e.block));
  const uint32_t from = U32At(bytes, 0);
  const std::string text = GbkToUtf8(FieldText(bytes.data() + 4, bytes.size() - 4));
  Emit(EventReport("relay", Json{{"from", from}, {"message", text}, {"data", Hex(bytes.substr(4))}},
                   "relay data from " + Who(from) + ": " + text));
}

void Host::OnContactAnswer(const ContactAnswerEvent& e) {
  requests_sent_.erase(e.user_id);
  const std::string text = GbkToUtf8(e.text);
  // Named as the store knew the user when the answer came, not as it knows
  // them by now.
  const std::string name = e.contact ? ProfileName(e.contact->record.profile) : std::string();
  std::string shown = AnswerMeaning(e.code, Labelled(e.user_id, name));
  if (!text.empty()) shown += " (" + text + ")";
  Emit(EventReport(
      "contact_answer",
      Json{
          {"user", e.user_id}, {"code", e.code}, {"result", AnswerName(e.code)}, {"message", text}},
      shown));
}

void Host::OnContactUpdated(const ContactUpdatedEvent& e) {
  requests_sent_.erase(e.user_id);
  removed_.erase(e.user_id);
  const bool added = known_contacts_.insert(e.user_id).second;
  Json fields;
  fields["user"] = e.user_id;
  fields["new"] = added;
  std::string text;
  if (e.contact) {
    const std::string group = StoreGroupName(store_, e.contact->record.groupId);
    fields["contact"] = ContactJson(*e.contact, group, presence_);
    text = ContactLine(*e.contact, group, presence_);
  } else {
    text = std::to_string(e.user_id);
  }
  text = (added ? "new contact: " : "contact updated: ") + text;
  Emit(EventReport("contact_updated", std::move(fields), text));
}

void Host::OnContactRemoved(const ContactRemovedEvent& e) {
  known_contacts_.erase(e.user_id);
  presence_.erase(e.user_id);
  // Gone for every command from now on, even while the store still holds it.
  removed_.insert(e.user_id);
  const std::string name = e.contact ? ProfileName(e.contact->record.profile) : std::string();
  Emit(EventReport("contact_removed", Json{{"user", e.user_id}, {"name", name}},
                   Labelled(e.user_id, name) + " is no longer your contact"));
}

void Host::OnSubGroupAdded(const SubGroupAddedEvent& e) {
  const std::string name = e.group ? GbkToUtf8(FieldText(e.group->name)) : std::string();
  Emit(EventReport("group_added", Json{{"group", e.group_id}, {"name", name}},
                   "group " + std::to_string(e.group_id) + " " + name + " created"));
}

}  // namespace vexa::cli
