// The server's contact notices: a request from another user, the answer to
// ours, a removed contact and a new group.
#include <cstring>
#include <string>

#include "client/incoming.h"
#include "client/payload.h"

namespace vexa::client {

namespace {

constexpr uint32_t kAnswerCodeOffset = 4;
constexpr uint32_t kAnswerTextOffset = 8;
constexpr uint32_t kRequestDetailsOffset = 4;

}  // namespace

void HandleContactRequest(Delivery& d) {
  const uint32_t userId = port::DecodeFixed32(d.payload);
  const uint8_t* details = d.payload + kRequestDetailsOffset;
  d.Tell([userId, details](IVexaClientSink* sink) { sink->OnContactRequest(userId, details); });
}

void HandleContactAnswer(Delivery& d) {
  const uint32_t userId = port::DecodeFixed32(d.payload);
  const uint32_t code = port::DecodeFixed32(d.payload + kAnswerCodeOffset);
  // The host reads the text to its NUL; one missing from the payload is
  // supplied on a copy, so the host never reads past the payload.
  std::string spare;
  const char* text =
      BoundedText(d.payload + kAnswerTextOffset, d.length - kAnswerTextOffset, &spare);
  d.Tell(
      [userId, text, code](IVexaClientSink* sink) { sink->OnContactAnswer(userId, text, code); });
}

void HandleContactRemoved(Delivery& d) {
  const uint32_t userId = port::DecodeFixed32(d.payload);
  // The host is told first, while the contact is still there to be looked at.
  d.Tell([userId](IVexaClientSink* sink) { sink->OnContactRemoved(userId); });
  d.store().RemoveUser(userId);  // saves the contact file if it was a contact
}

void HandleSubGroupAdded(Delivery& d) {
  SubGroupInfo group;
  std::memcpy(&group, d.payload, sizeof(group));
  d.store().AddSubGroup(group);
  d.store().SaveSubGroups();
  const int32_t groupId = group.groupId;
  d.Tell([groupId](IVexaClientSink* sink) { sink->OnSubGroupAdded(groupId); });
}

}  // namespace vexa::client
