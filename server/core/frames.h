// The messages the server sends, built as whole frames (header and payload in
// the transport's framing) so that a frame made on one thread can be queued
// on another session's connection without being touched again.
#ifndef VEXA_SERVER_CORE_FRAMES_H_
#define VEXA_SERVER_CORE_FRAMES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/cluster/delivery.h"
#include "server/core/protocol.h"
#include "server/storage/storage.h"

namespace vexa::server {

Frame MakeFrame(uint16_t main_type, uint16_t sub_type, const void* payload, size_t length);
// The same frame in `frame`, replacing what it held; its buffer is reused.
void MakeFrameInto(Frame* frame, uint16_t main_type, uint16_t sub_type, const void* payload,
                   size_t length);

// The size of the whole frame (header and payload) that starts at `frame`,
// as its header gives it: for walking frames that lie back to back.
inline size_t WholeFrameSize(const uint8_t* frame) {
  return 12 + (uint32_t(frame[0]) | uint32_t(frame[1]) << 8 | uint32_t(frame[2]) << 16 |
               uint32_t(frame[3]) << 24);
}

// The payload of a frame and its length.
inline const uint8_t* FramePayload(const Frame& frame) {
  return frame.data() + 12;
}
inline size_t FramePayloadSize(const Frame& frame) {
  return frame.size() - 12;
}
// Whether the frame is a chat message (Chat/0).
inline bool IsChatMessage(const Frame& frame) {
  return frame.size() >= 12 &&
         uint32_t(frame[8]) + (uint32_t(frame[9]) << 8) == uint32_t(MainType::Chat) &&
         uint32_t(frame[10]) + (uint32_t(frame[11]) << 8) == chat::kMessage;
}

Frame LoginReplyFrame(uint32_t status, uint32_t user, uint32_t data_version);
Frame ChatEventFrame(uint32_t code, uint32_t recipient);
Frame ContactAnswerFrame(uint32_t answerer, uint32_t code, std::string_view text);
Frame ContactRequestFrame(const ProfileInfo& requester);
Frame ContactRemovedFrame(uint32_t peer);
Frame ContactUpdateFrame(const UserRecord& record);
Frame SubGroupAddedFrame(int32_t group, std::string_view name);
Frame PresenceFrame(bool online, uint32_t user);

// A contact's record as its owner gets it: the owner's head, the profile.
UserRecord MakeUserRecord(const ContactHead& head, const ProfileInfo& profile);

// The revision of this server's protocol, carried in VersionInfo.serverValue1.
inline constexpr uint32_t kProtocolRevision = 1;

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_FRAMES_H_
