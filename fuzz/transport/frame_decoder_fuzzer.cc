// libFuzzer target for the frame decoder: any bytes, cut into pieces chosen by
// the input itself and paused by the handler now and then, must decode to the
// same frames as the whole stream at once; what Feed reports as consumed must
// add up to the stream; the decoder must never read out of bounds nor hold
// more than one frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sockhub/frame_codec.h"

namespace {

struct Result {
  std::vector<std::string> frames;  // header bytes and payload of each frame
  sockhub::DecodeStatus status = sockhub::DecodeStatus::kOk;
  size_t error_at = 0;  // stream offset of the bad header, on an error
};

// A small limit lets short inputs reach the too-large path as well.
constexpr uint32_t kLimit = 4096;

// Decodes the stream fed in pieces (the whole of it when cut_count is 0). A
// frame of type 0xFFFF pauses the decoding; the rest of its piece is fed
// again, as a reader resuming after back-pressure would.
Result Decode(const uint8_t* data, size_t size, const uint8_t* cuts, size_t cut_count) {
  sockhub::FrameDecoder decoder(kLimit);
  Result result;
  size_t at = 0;
  for (size_t i = 0; at < size && result.status == sockhub::DecodeStatus::kOk; ++i) {
    const size_t piece = cut_count == 0 ? size : 1 + cuts[i % cut_count] % 64;
    const size_t n = piece < size - at ? piece : size - at;
    size_t done = 0;
    do {
      const size_t buffered_before = decoder.buffered();
      const sockhub::FeedResult fed =
          decoder.Feed(data + at + done, n - done,
                       [&](const PacketHeader& h, const uint8_t* payload, uint32_t length) {
                         FUZZ_CHECK(h.reserved0 == length && h.reserved1 == sockhub::kFrameMagic &&
                                    length <= kLimit && payload != nullptr);
                         std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
                         frame.append(reinterpret_cast<const char*>(payload), length);
                         result.frames.push_back(std::move(frame));
                         return h.mainType != 0xFFFF;
                       });
      FUZZ_CHECK(fed.consumed <= n - done);
      FUZZ_CHECK(decoder.buffered() <= sockhub::kFrameHeaderSize + kLimit);
      switch (fed.status) {
        case sockhub::DecodeStatus::kOk:
          FUZZ_CHECK(fed.consumed == n - done);
          break;
        case sockhub::DecodeStatus::kStopped:
          // A stop follows a whole frame: nothing is left half gathered.
          FUZZ_CHECK(decoder.buffered() == 0 && fed.consumed > 0);
          break;
        case sockhub::DecodeStatus::kBadMagic:
        case sockhub::DecodeStatus::kTooLarge:
          result.status = fed.status;
          // The bad header began here, or in the bytes held back before.
          result.error_at = at + done + fed.consumed - (fed.consumed == 0 ? buffered_before : 0);
          FUZZ_CHECK(decoder.Feed(data, size, [](auto&&...) { return true; }).status == fed.status);
          break;
      }
      done += fed.consumed;
      if (fed.status != sockhub::DecodeStatus::kStopped) break;
    } while (done < n);
    at += n;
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
  FUZZ_CHECK(whole.frames == cut.frames && whole.status == cut.status);

  // Every frame re-encodes to the bytes it came from, and an error lies right
  // after the last whole frame.
  std::vector<uint8_t> again;
  for (const std::string& f : whole.frames) {
    PacketHeader h;
    std::memcpy(&h, f.data(), sizeof h);
    sockhub::AppendFrame(again, h, f.data() + sizeof h, uint32_t(f.size() - sizeof h));
  }
  FUZZ_CHECK(again.size() <= stream_size &&
             (again.empty() || std::memcmp(again.data(), stream, again.size()) == 0));
  if (whole.status != sockhub::DecodeStatus::kOk) {
    FUZZ_CHECK(whole.error_at == again.size() && cut.error_at == again.size());
  }
  return 0;
}
