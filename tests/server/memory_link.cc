// The in-memory link of the server's tests and fuzzer.
#include "tests/server/memory_link.h"

#include <algorithm>
#include <asio/post.hpp>

#include "server/core/protocol.h"
#include "sockhub/frame_codec.h"

namespace vexa::server::testing {

MemoryLink::MemoryLink(asio::any_io_executor executor, std::string address)
    : executor_(std::move(executor)), address_(std::move(address)), peer_(address_ + ":5000") {}

void MemoryLink::Receive(uint16_t main, uint16_t sub, const std::string& payload) {
  held_.push_back(SentFrame{main, sub, payload});
  if (!paused_) DeliverHeld();
}

void MemoryLink::ReceiveTogether(const std::vector<SentFrame>& frames) {
  held_.insert(held_.end(), frames.begin(), frames.end());
  if (!paused_) DeliverHeld();
}

void MemoryLink::DeliverHeld() {
  while (!held_.empty() && !paused_ && !closing_ && session_ != nullptr) {
    SentFrame frame = std::move(held_.front());
    held_.pop_front();
    PacketHeader header{};
    header.reserved0 = static_cast<uint32_t>(frame.payload.size());
    header.reserved1 = sockhub::kFrameMagic;
    header.mainType = frame.main;
    header.subType = frame.sub;
    // The session reads the payload in place, as from the decoder.
    std::vector<uint8_t> bytes(frame.payload.begin(), frame.payload.end());
    bytes.push_back(0);  // a valid pointer also for an empty payload
    if (!session_->OnFrame(header, bytes.data(), static_cast<uint32_t>(frame.payload.size()))) {
      paused_ = true;
    }
  }
  if (session_ != nullptr) session_->FlushForwarded();
}

std::vector<SentFrame> MemoryLink::Take() {
  std::vector<SentFrame> frames;
  frames.swap(sent_);
  return frames;
}

SentFrame MemoryLink::TakeFirst() {
  if (sent_.empty()) return SentFrame{0xFFFF, 0xFFFF, {}};
  SentFrame first = std::move(sent_.front());
  sent_.erase(sent_.begin());
  return first;
}

bool MemoryLink::ReportWritten() {
  if (!writes_ || reported_ == total_ || session_ == nullptr || closed_) return false;
  reported_ = total_;
  if (acks_) acknowledged_ = reported_;
  session_->OnWritten(reported_, acknowledged_);
  return true;
}

void MemoryLink::Drop() {
  if (closing_) return;
  closing_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->closed_ = true;
    if (self->session_ != nullptr) {
      self->session_->OnClosed("dropped by the test", self->acknowledged_);
    }
    self->session_ = nullptr;
  });
}

uint64_t MemoryLink::Send(const uint8_t* frame, size_t size) {
  if (closing_) return 0;
  if (size < sockhub::kFrameHeaderSize) {
    if (violation_) violation_("a frame shorter than its header");
    return 0;
  }
  const PacketHeader header = sockhub::DecodeFrameHeader(frame);
  if (violation_ && header.reserved0 != size - sockhub::kFrameHeaderSize) {
    violation_("a frame whose header gives another length");
  }
  if (violation_ && header.reserved1 != sockhub::kFrameMagic)
    violation_("a frame without the magic");
  if (violation_ && header.reserved0 > kMaxPayload) violation_("a frame above the client's limit");
  sent_.push_back(SentFrame{header.mainType, header.subType,
                            std::string(reinterpret_cast<const char*>(frame) + 12, size - 12)});
  total_ += size;
  return total_;
}

Link::PeerQueued MemoryLink::QueueFromPeer(const uint8_t* frames, size_t size) {
  // Frames back to back, each checked as Send checks one.
  uint64_t end = 0;
  for (size_t at = 0; at + sockhub::kFrameHeaderSize <= size;) {
    const size_t one =
        sockhub::kFrameHeaderSize + sockhub::DecodeFrameHeader(frames + at).reserved0;
    end = Send(frames + at, std::min(one, size - at));
    if (end == 0) break;
    at += one;
  }
  if (end == 0 || flush_owed_) return PeerQueued{end, false};
  flush_owed_ = true;
  return PeerQueued{end, true};
}

Link::Progress MemoryLink::FlushFromPeer(bool) {
  flush_owed_ = false;
  return Progress{reported_, acknowledged_};
}

void MemoryLink::Resume() {
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->paused_ || self->closing_) return;
    self->paused_ = false;
    self->DeliverHeld();
  });
}

void MemoryLink::Close(bool flush) {
  if (closing_) return;
  closing_ = true;
  close_flushed_ = flush;
  asio::post(executor_, [self = shared_from_this()] {
    self->closed_ = true;
    if (self->session_ != nullptr) {
      self->session_->OnClosed("closed by the server", self->acknowledged_);
    }
    self->session_ = nullptr;
  });
}

}  // namespace vexa::server::testing
