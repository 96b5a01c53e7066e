// The server's contact notices: a request from another user, the answer to
// ours, a removed contact and a new group.
#include <cstring>
#include <string>

#include "client/client_logic.h"
#include "client/payload.h"

namespace vexa::client {

void CVexaClientLogicImpl::HandleContactRequest(const Payload& p) {
  const uint32_t userId = port::DecodeFixed32(p.bytes);
  const uint8_t* details = p.bytes + wire::kContactRequestDetailsOffset;
  CallSink([userId, details](IVexaClientSink* sink) { sink->OnContactRequest(userId, details); });
}

void CVexaClientLogicImpl::HandleContactAnswer(const Payload& p) {
  const uint32_t userId = port::DecodeFixed32(p.bytes);
  const uint32_t code = port::DecodeFixed32(p.bytes + wire::kContactAnswerCodeOffset);
  // The host reads the text to its NUL; one missing from the payload is
  // supplied on a copy, so the host never reads past the payload.
  std::string spare;
  const char* text = BoundedText(p.bytes + wire::kContactAnswerTextOffset,
                                 p.length - wire::kContactAnswerTextOffset, &spare);
  CallSink(
      [userId, text, code](IVexaClientSink* sink) { sink->OnContactAnswer(userId, text, code); });
}

void CVexaClientLogicImpl::HandleContactRemoved(const Payload& p) {
  const uint32_t userId = port::DecodeFixed32(p.bytes);
  // The host is told first, while the contact is still there to be looked at.
  CallSink([userId](IVexaClientSink* sink) { sink->OnContactRemoved(userId); });
  store_->RemoveUserLocked(userId);  // saves the contact file if it was a contact
}

void CVexaClientLogicImpl::HandleSubGroupAdded(const Payload& p) {
  SubGroupInfo group;
  std::memcpy(&group, p.bytes, sizeof(group));
  store_->AddSubGroupLocked(group);
  store_->SaveSubGroupsLocked();
  const int32_t groupId = group.groupId;
  CallSink([groupId](IVexaClientSink* sink) { sink->OnSubGroupAdded(groupId); });
}

}  // namespace vexa::client
