// The host's requests, IVexaClient slots 3 to 18: the socket test, the store's
// checks and changes, and one message each.
//
// Each request holds the library's lock for its whole body, so that the store
// and the wire see concurrent requests and received messages in one order.
#include <cstring>
#include <mutex>
#include <string>

#include "client/client_logic.h"
#include "client/payload.h"

namespace vexa::client {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Sub types of the messages sent.
enum : uint16_t {
  kAccountLogin = 1,
  kContactAdd = 0,
  kContactAnswer = 1,
  kContactRemark = 3,
  kContactDelete = 4,
  kGroupCreate = 5,
  kGroupRename = 6,
  kGroupDelete = 7,
  kContactMove = 8,
  kChatMessage = 0,
  kSessionAccountData = 0,
  kSessionValue = 1,
  kRelayBlock = 0,
  kRelayValue = 1,
};

// The answer word of a contact request's answer. 1 is never sent.
constexpr uint32_t kAnswerAccepted = 0;
constexpr uint32_t kAnswerRefused = 2;

// The account's own name: the profile body up to its terminator, or the whole
// body when it has none.
const char* OwnName(store::VexaLogicManager* store, std::string* spare) {
  const ProfileInfo* me = store->GetMyInfo();
  return BoundedText(reinterpret_cast<const uint8_t*>(me->body), sizeof(me->body), spare);
}

}  // namespace

bool CVexaClientLogicImpl::Login(LoginData login) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  SendMessage(MainType::Account, kAccountLogin, &login, sizeof(login));
  return true;
}

bool CVexaClientLogicImpl::RequestAccountData() {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  SendMessage(MainType::Session, kSessionAccountData, nullptr, 0);
  return true;
}

bool CVexaClientLogicImpl::AddContact(uint32_t userId) {
  Lock lock(mutex());
  // A stored contact needs no request, connected or not.
  if (store_->FindUserInfo(userId) != nullptr) return true;
  if (socket_ == nullptr) return false;
  uint8_t payload[4];
  port::EncodeFixed32(payload, userId);
  SendMessage(MainType::Contact, kContactAdd, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::AnswerContactRequest(uint32_t userId, bool accept) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  uint8_t payload[8 + kTextFieldSize] = {};
  port::EncodeFixed32(payload, userId);
  port::EncodeFixed32(payload + 4, accept ? kAnswerAccepted : kAnswerRefused);
  SendMessage(MainType::Contact, kContactAnswer, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::SetContactRemark(uint32_t userId, const char* remark) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  // A remark the wire cannot carry whole is refused rather than cut, so the
  // store never holds a remark the server was not told.
  size_t length = 0;
  if (!FieldTextLength(remark, &length)) return false;
  store_->SetUserRemark(userId, remark);
  uint8_t payload[4 + kTextFieldSize];
  port::EncodeFixed32(payload, userId);
  PutTextField(payload + 4, remark, length);
  SendMessage(MainType::Contact, kContactRemark, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::DeleteContact(uint32_t userId) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  uint8_t payload[4];
  port::EncodeFixed32(payload, userId);
  SendMessage(MainType::Contact, kContactDelete, payload, sizeof(payload));
  // After the message: the request goes out even for a user who is no contact.
  store_->RemoveUser(userId);
  return true;
}

bool CVexaClientLogicImpl::SendSessionValue(uint32_t value) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  uint8_t payload[4];
  port::EncodeFixed32(payload, value);
  SendMessage(MainType::Session, kSessionValue, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::AddRecentPlaymate(uint32_t userId, const char* text1, const char* text2,
                                             uint32_t value) {
  Lock lock(mutex());
  store_->AddGameMate(userId, text1, text2, value);
  return true;
}

bool CVexaClientLogicImpl::RemoveRecentPlaymate(uint32_t userId) {
  Lock lock(mutex());
  store_->RemoveGameMate(userId);
  return true;
}

bool CVexaClientLogicImpl::SendChatMessage(const ChatMessage* message, uint32_t length) {
  Lock lock(mutex());
  if (socket_ == nullptr || message == nullptr) return false;
  // Logged before it is sent: the history keeps what the user wrote whatever
  // becomes of the message.
  std::string spare;
  store_->AppendChatLog(message->recipientId, OwnName(store_, &spare), message->text);
  SendMessage(MainType::Chat, kChatMessage, message, length);
  return true;
}

bool CVexaClientLogicImpl::CreateSubGroup(const char* name) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  size_t length = 0;
  if (!FieldTextLength(name, &length)) return false;
  if (store_->SubGroupNameExists(name)) return false;
  // The group is stored when the server announces it.
  uint8_t payload[kTextFieldSize];
  PutTextField(payload, name, length);
  SendMessage(MainType::Contact, kGroupCreate, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::ChangeSubGroupName(int32_t groupId, const char* name) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  size_t length = 0;
  if (!FieldTextLength(name, &length)) return false;
  if (store_->SubGroupNameExists(name)) return false;
  store_->RenameSubGroup(groupId, name);
  uint8_t payload[4 + kTextFieldSize];
  port::EncodeFixed32(payload, static_cast<uint32_t>(groupId));
  PutTextField(payload + 4, name, length);
  SendMessage(MainType::Contact, kGroupRename, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::DeleteSubGroup(int32_t groupId) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  if (!store_->SubGroupIsEmpty(groupId)) return false;
  store_->RemoveSubGroup(groupId);
  uint8_t payload[4];
  port::EncodeFixed32(payload, static_cast<uint32_t>(groupId));
  SendMessage(MainType::Contact, kGroupDelete, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::MoveContactToSubGroup(uint32_t userId, int32_t groupId) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  // The store takes the group first; the wire carries the user first.
  store_->SetUserGroup(groupId, userId);
  uint8_t payload[8];
  port::EncodeFixed32(payload, userId);
  port::EncodeFixed32(payload + 4, static_cast<uint32_t>(groupId));
  SendMessage(MainType::Contact, kContactMove, payload, sizeof(payload));
  return true;
}

bool CVexaClientLogicImpl::SendRelayData(RelayBlock block) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  SendMessage(MainType::Relay, kRelayBlock, &block, sizeof(block));
  return true;
}

bool CVexaClientLogicImpl::SendRelayValue(uint32_t value) {
  Lock lock(mutex());
  if (socket_ == nullptr) return false;
  uint8_t payload[4];
  port::EncodeFixed32(payload, value);
  SendMessage(MainType::Relay, kRelayValue, payload, sizeof(payload));
  return true;
}

}  // namespace vexa::client
