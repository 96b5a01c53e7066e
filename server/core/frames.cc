// Frames of the server's messages, through the transport's own frame codec.
#include "server/core/frames.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sockhub/frame_codec.h"

namespace vexa::server {

// Builds each server message as one contiguous frame. The message builders lay out a payload,
// either field by field or as the raw bytes of a protocol struct, and pass it with its main and
// sub type to MakeFrame, which has MakeFrameInto put the header before it. Nothing here keeps
// state between calls, so any thread may build frames.
Frame MakeFrame(uint16_t main_type, uint16_t sub_type, const void* payload, size_t length) {
  Frame frame;
  MakeFrameInto(&frame, main_type, sub_type, payload, length);
  return frame;
}

void MakeFrameInto(Frame* frame, uint16_t main_type, uint16_t sub_type, const void* payload,
                   size_t length) {
  PacketHeader header{};
  header.mainType = main_type;
  header.subType = sub_type;
  // `payload` must not point into `frame`: its contents are dropped here, and the reserve may move
  // the buffer before the payload is copied.
  frame->clear();
  frame->reserve(sockhub::kFrameHeaderSize + length);
  sockhub::AppendFrame(*frame, header, payload, static_cast<uint32_t>(length));
}

Frame LoginReplyFrame(uint32_t status, uint32_t user, uint32_t data_version) {
  VersionInfo v{};
  v.status = status;
  v.userId = user;
  v.dataVersion = data_version;
  // Only an accepted login learns the protocol revision; any other status carries 0.
  v.serverValue1 = status == VexaLoginStatus::Accepted ? kProtocolRevision : 0;
  v.serverValue2 = 0;
  return MakeFrame(MainType::Account, account::kLogin, &v, sizeof(v));
}

Frame ChatEventFrame(uint32_t code, uint32_t recipient) {
  uint8_t payload[kChatEventSize];
  PutU32(payload, code);
  PutU32(payload + 4, recipient);
  return MakeFrame(MainType::Chat, chat::kEvent, payload, sizeof(payload));
}

Frame ContactAnswerFrame(uint32_t answerer, uint32_t code, std::string_view text) {
  // One byte more than the text, left zero, ends it for the reader: "hello" gives 8 + 5 + 1 = 14
  // bytes.
  std::vector<uint8_t> payload(8 + text.size() + 1, 0);
  PutU32(payload.data(), answerer);
  PutU32(payload.data() + 4, code);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(payload.data() + 8, text.data(), text.size());
  return MakeFrame(MainType::Contact, contact::kAnswered, payload.data(), payload.size());
}

Frame ContactRequestFrame(const ProfileInfo& requester) {
  // The requester's id and its profile body: a ProfileInfo's very layout.
  return MakeFrame(MainType::Contact, contact::kRequest, &requester, sizeof(requester));
}

Frame ContactRemovedFrame(uint32_t peer) {
  uint8_t payload[4];
  PutU32(payload, peer);
  return MakeFrame(MainType::Contact, contact::kRemove, payload, sizeof(payload));
}

Frame ContactUpdateFrame(const UserRecord& record) {
  return MakeFrame(MainType::Account, account::kContactUpdate, &record, sizeof(record));
}

Frame SubGroupAddedFrame(int32_t group, std::string_view name) {
  SubGroupInfo info{};
  info.groupId = group;
  PutField(reinterpret_cast<uint8_t*>(info.name), sizeof(info.name), name);
  return MakeFrame(MainType::Contact, contact::kCreateGroup, &info, sizeof(info));
}

Frame PresenceFrame(bool online, uint32_t user) {
  uint8_t payload[4];
  PutU32(payload, user);
  return MakeFrame(MainType::Relay, online ? relay::kOnline : relay::kOffline, payload,
                   sizeof(payload));
}

UserRecord MakeUserRecord(const ContactHead& head, const ProfileInfo& profile) {
  UserRecord r;
  // The record goes out as raw memory in ContactUpdateFrame, so any byte the assignments below
  // miss must be zero, not leftover stack contents.
  std::memset(&r, 0, sizeof(r));
  r.serverValue1 = head.since;
  r.serverValue2 = 0;
  PutField(reinterpret_cast<uint8_t*>(r.remark), sizeof(r.remark), head.remark);
  r.groupId = head.group;
  r.profile = profile;
  return r;
}

std::string PairName(uint16_t main_type, uint16_t sub_type) {
  // Indexed by main type; the "3" holds the place of a type without a name, so that 4 and 5 still
  // find theirs. Thus 2 and 0 give "Chat/0", while 9 and 1 give "9/1".
  static constexpr const char* kNames[] = {"Account", "Contact", "Chat", "3", "Session", "Relay"};
  char text[32];
  if (main_type < 6) {
    std::snprintf(text, sizeof(text), "%s/%u", kNames[main_type], sub_type);
  } else {
    std::snprintf(text, sizeof(text), "%u/%u", main_type, sub_type);
  }
  return text;
}

}  // namespace vexa::server
