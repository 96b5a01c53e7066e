// The host's requests, IVexaClient slots 3 to 18: the socket test, the store's
// checks and changes, and one message each.
//
// Each request holds the library's lock for its whole body, so that the store
// and the wire see concurrent requests and received messages in one order.
#include <cstring>
#include <string>

#include "client/client_logic.h"
#include "client/payload.h"
#include "port/secure_wipe.h"

namespace vexa::client {

namespace {

// The answer word of a contact request's answer. 1 is never sent.
constexpr uint32_t kAnswerAccepted = VexaContactAnswer::Accepted;
constexpr uint32_t kAnswerRefused = VexaContactAnswer::Refused;

// The account's own name: the profile body up to its terminator, or the whole
// body when it has none.
const char* OwnName(const ProfileInfo* me, std::string* spare) {
  return BoundedText(reinterpret_cast<const uint8_t*>(me->body), sizeof(me->body), spare);
}

}  // namespace

bool CVexaClientLogicImpl::Login(LoginData login) noexcept {
  const bool sent = Guarded(false, [this, &login]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    SendMessageLocked(MainType::Account, wire::account::kLogin, &login, sizeof(login));
    return true;
  });
  // The block holds the password; the transport has its own copy now.
  port::SecureWipe(&login, sizeof(login));
  return sent;
}

bool CVexaClientLogicImpl::RequestAccountData() noexcept {
  return Guarded(false, [this]() REQUIRES(mutex()) { return RequestAccountDataLocked(); });
}

bool CVexaClientLogicImpl::RequestAccountDataLocked() {
  if (socket_ == nullptr) return false;
  SendMessageLocked(MainType::Session, wire::session::kAccountData, nullptr, 0);
  return true;
}

bool CVexaClientLogicImpl::AddContact(uint32_t userId) noexcept {
  return Guarded(false, [this, userId]() REQUIRES(mutex()) {
    // A stored contact needs no request, connected or not.
    if (store_->FindUserInfoLocked(userId) != nullptr) return true;
    if (socket_ == nullptr) return false;
    uint8_t payload[4];
    port::EncodeFixed32(payload, userId);
    SendMessageLocked(MainType::Contact, wire::contact::kRequest, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::AnswerContactRequest(uint32_t userId, bool accept) noexcept {
  return Guarded(false, [this, userId, accept]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    uint8_t payload[wire::kAnswerRequestSize] = {};
    port::EncodeFixed32(payload, userId);
    port::EncodeFixed32(payload + 4, accept ? kAnswerAccepted : kAnswerRefused);
    SendMessageLocked(MainType::Contact, wire::contact::kAnswer, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::SetContactRemark(uint32_t userId, const char* remark) noexcept {
  return Guarded(false, [this, userId, remark]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    // A remark the wire cannot carry whole is refused rather than cut, so the
    // store never holds a remark the server was not told.
    size_t length = 0;
    if (!FieldTextLength(remark, &length)) return false;
    store_->SetUserRemarkLocked(userId, remark);
    uint8_t payload[4 + kTextFieldSize];
    port::EncodeFixed32(payload, userId);
    PutTextField(payload + 4, remark, length);
    SendMessageLocked(MainType::Contact, wire::contact::kRemark, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::DeleteContact(uint32_t userId) noexcept {
  return Guarded(false, [this, userId]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    uint8_t payload[4];
    port::EncodeFixed32(payload, userId);
    SendMessageLocked(MainType::Contact, wire::contact::kRemove, payload, sizeof(payload));
    // After the message: the request goes out even for a user who is no contact.
    store_->RemoveUserLocked(userId);
    return true;
  });
}

bool CVexaClientLogicImpl::SendSessionValue(uint32_t value) noexcept {
  return Guarded(false, [this, value]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    uint8_t payload[4];
    port::EncodeFixed32(payload, value);
    SendMessageLocked(MainType::Session, wire::session::kValue, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::AddRecentPlaymate(uint32_t userId, const char* text1, const char* text2,
                                             uint32_t value) noexcept {
  return Guarded(false, [this, userId, text1, text2, value]() REQUIRES(mutex()) {
    store_->AddGameMateLocked(userId, text1, text2, value);
    return true;
  });
}

bool CVexaClientLogicImpl::RemoveRecentPlaymate(uint32_t userId) noexcept {
  return Guarded(false, [this, userId]() REQUIRES(mutex()) {
    store_->RemoveGameMateLocked(userId);
    return true;
  });
}

bool CVexaClientLogicImpl::SendChatMessage(const ChatMessage* message, uint32_t length) noexcept {
  return Guarded(false, [this, message, length]() REQUIRES(mutex()) {
    if (socket_ == nullptr || message == nullptr) return false;
    // Logged before it is sent: the history keeps what the user wrote whatever
    // becomes of the message.
    std::string spare;
    store_->AppendChatLogLocked(message->recipientId, OwnName(store_->GetMyInfoLocked(), &spare),
                                message->text);
    SendMessageLocked(MainType::Chat, wire::chat::kMessage, message, length);
    return true;
  });
}

bool CVexaClientLogicImpl::CreateSubGroup(const char* name) noexcept {
  return Guarded(false, [this, name]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    size_t length = 0;
    if (!FieldTextLength(name, &length)) return false;
    if (store_->SubGroupNameExistsLocked(name)) return false;
    // The group is stored when the server announces it.
    uint8_t payload[kTextFieldSize];
    PutTextField(payload, name, length);
    SendMessageLocked(MainType::Contact, wire::contact::kCreateGroup, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::ChangeSubGroupName(int32_t groupId, const char* name) noexcept {
  return Guarded(false, [this, groupId, name]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    size_t length = 0;
    if (!FieldTextLength(name, &length)) return false;
    if (store_->SubGroupNameExistsLocked(name)) return false;
    store_->RenameSubGroupLocked(groupId, name);
    uint8_t payload[4 + kTextFieldSize];
    port::EncodeFixed32(payload, static_cast<uint32_t>(groupId));
    PutTextField(payload + 4, name, length);
    SendMessageLocked(MainType::Contact, wire::contact::kRenameGroup, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::DeleteSubGroup(int32_t groupId) noexcept {
  return Guarded(false, [this, groupId]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    if (!store_->SubGroupIsEmptyLocked(groupId)) return false;
    store_->RemoveSubGroupLocked(groupId);
    uint8_t payload[4];
    port::EncodeFixed32(payload, static_cast<uint32_t>(groupId));
    SendMessageLocked(MainType::Contact, wire::contact::kDeleteGroup, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::MoveContactToSubGroup(uint32_t userId, int32_t groupId) noexcept {
  return Guarded(false, [this, userId, groupId]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    // The store takes the group first; the wire carries the user first.
    store_->SetUserGroupLocked(groupId, userId);
    uint8_t payload[8];
    port::EncodeFixed32(payload, userId);
    port::EncodeFixed32(payload + 4, static_cast<uint32_t>(groupId));
    SendMessageLocked(MainType::Contact, wire::contact::kMoveContact, payload, sizeof(payload));
    return true;
  });
}

bool CVexaClientLogicImpl::SendRelayData(RelayBlock block) noexcept {
  return Guarded(false, [this, &block]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    SendMessageLocked(MainType::Relay, wire::relay::kBlock, &block, sizeof(block));
    return true;
  });
}

bool CVexaClientLogicImpl::SendRelayValue(uint32_t value) noexcept {
  return Guarded(false, [this, value]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    uint8_t payload[4];
    port::EncodeFixed32(payload, value);
    SendMessageLocked(MainType::Relay, wire::relay::kData, payload, sizeof(payload));
    return true;
  });
}

}  // namespace vexa::client
