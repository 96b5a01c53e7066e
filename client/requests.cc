// The host's requests, IVexaClient slots 3 to 18. Until they are written each
// one refuses (false) and sends nothing.
#include "client/client_logic.h"

namespace vexa::client {

bool CVexaClientLogicImpl::Login(LoginData) { return false; }
bool CVexaClientLogicImpl::RequestAccountData() { return false; }
bool CVexaClientLogicImpl::AddContact(uint32_t) { return false; }
bool CVexaClientLogicImpl::AnswerContactRequest(uint32_t, bool) { return false; }
bool CVexaClientLogicImpl::SetContactRemark(uint32_t, const char*) { return false; }
bool CVexaClientLogicImpl::DeleteContact(uint32_t) { return false; }
bool CVexaClientLogicImpl::SendSessionValue(uint32_t) { return false; }
bool CVexaClientLogicImpl::AddRecentPlaymate(uint32_t, const char*, const char*, uint32_t) {
  return false;
}
bool CVexaClientLogicImpl::RemoveRecentPlaymate(uint32_t) { return false; }
bool CVexaClientLogicImpl::SendChatMessage(const ChatMessage*, uint32_t) { return false; }
bool CVexaClientLogicImpl::CreateSubGroup(const char*) { return false; }
bool CVexaClientLogicImpl::ChangeSubGroupName(int32_t, const char*) { return false; }
bool CVexaClientLogicImpl::DeleteSubGroup(int32_t) { return false; }
bool CVexaClientLogicImpl::MoveContactToSubGroup(uint32_t, int32_t) { return false; }
bool CVexaClientLogicImpl::SendRelayData(RelayBlock) { return false; }
bool CVexaClientLogicImpl::SendRelayValue(uint32_t) { return false; }

}  // namespace vexa::client
