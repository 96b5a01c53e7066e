// libFuzzer target for the frame decoder: any bytes, cut into pieces chosen by
// the input itself, must decode to the same frames as the whole stream at
// once, never read out of bounds, and never hold more than one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sockhub/frame_codec.h"

namespace {

struct Result {
  std::vector<std::string> frames;  // header bytes and payload of each frame
  sockhub::DecodeStatus status = sockhub::DecodeStatus::kOk;
};

// A small limit lets short inputs reach the too-large path as well.
constexpr uint32_t kLimit = 4096;

Result Decode(const uint8_t* data, size_t size, const uint8_t* cuts, size_t cut_count) {
  sockhub::FrameDecoder decoder(kLimit);
  Result result;
  size_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    const size_t piece = cut_count == 0 ? size : 1 + cuts[i % cut_count] % 64;
    const size_t n = piece < size - at ? piece : size - at;
    result.status = decoder.Feed(
        data + at, n, [&](const PacketHeader& h, const uint8_t* payload, uint32_t length) {
          if (h.reserved0 != length || h.reserved1 != sockhub::kFrameMagic || length > kLimit) {
            std::abort();
          }
          std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
          frame.append(reinterpret_cast<const char*>(payload), length);
          result.frames.push_back(std::move(frame));
          // Stop on a frame of type 0xFFFF, to reach the stopping path.
          return h.mainType != 0xFFFF;
        });
    at += n;
    if (decoder.buffered() >= sockhub::kFrameHeaderSize + kLimit) std::abort();
    if (result.status != sockhub::DecodeStatus::kOk) break;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the cuts; the rest is the stream.
  const size_t cut_count = size == 0 ? 0 : data[0] % 16;
  if (size < 1 + cut_count) return 0;
  const uint8_t* cuts = data + 1;
  const uint8_t* stream = data + 1 + cut_count;
  const size_t stream_size = size - 1 - cut_count;

  const Result whole = Decode(stream, stream_size, cuts, 0);
  const Result cut = Decode(stream, stream_size, cuts, cut_count);
  if (whole.frames != cut.frames || whole.status != cut.status) std::abort();

  // Every frame re-encodes to the bytes it came from.
  std::vector<uint8_t> again;
  for (const std::string& f : whole.frames) {
    PacketHeader h;
    std::memcpy(&h, f.data(), sizeof h);
    sockhub::AppendFrame(again, h, f.data() + sizeof h, uint32_t(f.size() - sizeof h));
  }
  if (again.size() > stream_size ||
      (!again.empty() && std::memcmp(again.data(), stream, again.size()) != 0)) {
    std::abort();
  }
  return 0;
}
