// What the library reports, as owned copies that outlive the callback: the
// sink (sink.h) makes one on the transport's thread and the main thread prints
// it. Pointers given to a callback are valid only during the call, so
// everything is copied, bounded by the sizes the interfaces give.
#ifndef VEXA_TOOLS_VEXA_EVENTS_H_
#define VEXA_TOOLS_VEXA_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vexa/vexa.h"

namespace vexa::cli {

struct ConnectStateEvent {
  int32_t state;  // 2 connected; 1 failed or lost
};
struct UserDataReadyEvent {
  VersionInfo version;
};
struct ChatMessageEvent {
  std::string payload;             // the whole ChatMessage block as received
  std::optional<UserInfo> sender;  // the sender's contact record, when it is one
};
struct ChatEventEvent {
  std::string payload;
};
struct ContactRequestEvent {
  uint32_t user_id;
  std::string details;  // the 116 bytes after the id: the requester's profile body
};
struct RelayValueEvent {
  uint32_t value;
  uint32_t flag;  // 1 for Relay/2, 0 for Relay/3
};
struct RelayDataEvent {
  RelayBlock block;
};
struct ContactAnswerEvent {
  uint32_t user_id;
  std::string text;
  uint32_t code;
  // The stored record at the answer, if any: the main thread handles the
  // event after the library may have merged the contact update that follows.
  std::optional<UserInfo> contact;
};
struct ContactUpdatedEvent {
  uint32_t user_id;
  std::optional<UserInfo> contact;  // the stored record just after the merge
};
struct ContactRemovedEvent {
  uint32_t user_id;
  std::optional<UserInfo> contact;  // the record as it was, read before removal
};
struct SubGroupAddedEvent {
  int32_t group_id;
  std::optional<SubGroupInfo> group;
};

using Event = std::variant<ConnectStateEvent, UserDataReadyEvent, ChatMessageEvent, ChatEventEvent,
                           ContactRequestEvent, RelayValueEvent, RelayDataEvent, ContactAnswerEvent,
                           ContactUpdatedEvent, ContactRemovedEvent, SubGroupAddedEvent>;

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_EVENTS_H_
