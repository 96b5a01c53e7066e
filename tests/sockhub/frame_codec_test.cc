// The frame codec without a network: the wire form of a header, decoding of a
// stream cut into any pieces, the payload limit, the magic check, stopping and
// resuming where a stop left off.
#include "sockhub/frame_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace sockhub {
namespace {

struct Decoded {
  uint16_t main_type;
  uint16_t sub_type;
  uint32_t reserved0;
  uint32_t reserved1;
  std::string payload;
  bool operator==(const Decoded&) const = default;
};

std::vector<uint8_t> Stream(const std::vector<Decoded>& frames) {
  std::vector<uint8_t> out;
  for (const Decoded& f : frames) {
    // The reserved words given here are garbage the encoder must replace.
    PacketHeader header{0xDEADBEEF, 0xFEEDFACE, f.main_type, f.sub_type};
    AppendFrame(out, header, f.payload.empty() ? nullptr : f.payload.data(),
                uint32_t(f.payload.size()));
  }
  return out;
}

// Feeds `bytes` in pieces of the given sizes (cycled) and collects the frames.
DecodeStatus FeedInPieces(FrameDecoder& decoder, const std::vector<uint8_t>& bytes,
                          const std::vector<size_t>& pieces, std::vector<Decoded>& out) {
  DecodeStatus status = DecodeStatus::kOk;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
    const FeedResult fed = decoder.Feed(
        bytes.data() + at, n, [&](const PacketHeader& h, const uint8_t* p, uint32_t length) {
          EXPECT_NE(p, nullptr);
          out.push_back(
              {h.mainType, h.subType, h.reserved0, h.reserved1, std::string(p, p + length)});
          return true;
        });
    status = fed.status;
    if (status == DecodeStatus::kOk) {
      EXPECT_EQ(fed.consumed, n);
    }
    at += n;
    if (status != DecodeStatus::kOk) break;
  }
  return status;
}

Decoded Expect(uint16_t main_type, uint16_t sub_type, std::string payload) {
  const uint32_t length = uint32_t(payload.size());
  return {main_type, sub_type, length, kFrameMagic, std::move(payload)};
}

TEST(FrameCodecTest, HeaderWireFormIsLengthMagicThenTypesLittleEndian) {
  uint8_t wire[kFrameHeaderSize];
  EncodeFrameHeader(PacketHeader{1, 2, 0x0102, 0x0304}, 0x00050607, wire);
  const std::vector<uint8_t> expected = {0x07, 0x06, 0x05, 0x00, 'S',  'H',
                                         'B',  '1',  0x02, 0x01, 0x04, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + sizeof wire), expected);

  const PacketHeader back = DecodeFrameHeader(wire);
  EXPECT_EQ(back.reserved0, 0x00050607u);
  EXPECT_EQ(back.reserved1, kFrameMagic);
  EXPECT_EQ(back.mainType, 0x0102);
  EXPECT_EQ(back.subType, 0x0304);
}

TEST(FrameCodecTest, StreamCutIntoAnyPiecesYieldsTheSameFrames) {
  const std::vector<Decoded> frames = {
      Expect(0, 0, ""),
      Expect(2, 0, "x"),
      Expect(1, 5, std::string(40, 'a')),
      Expect(5, 1, std::string(kDefaultMaxPayload, 'z')),
      Expect(4, 0, ""),
      Expect(0xFFFF, 0xFFFF, "end"),
  };
  const std::vector<uint8_t> bytes = Stream(frames);

  std::mt19937 random(7);
  std::vector<size_t> random_pieces;
  for (int i = 0; i < 64; ++i) random_pieces.push_back(1 + random() % 3000);

  const struct {
    const char* name;
    std::vector<size_t> pieces;
  } cases[] = {
      {"byte by byte", {1}},           {"pairs", {2}},
      {"one short of a header", {11}}, {"a header", {12}},
      {"one past a header", {13}},     {"mixed small and large", {5, 7, 40000, 1, 3}},
      {"random", random_pieces},       {"all at once", {bytes.size()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    std::vector<Decoded> out;
    EXPECT_EQ(FeedInPieces(decoder, bytes, c.pieces, out), DecodeStatus::kOk);
    EXPECT_EQ(out, frames);
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameCodecTest, IncompleteFrameIsHeldBackUntilComplete) {
  const std::vector<uint8_t> bytes = Stream({Expect(1, 1, "abcd"), Expect(1, 2, "efghijkl")});
  FrameDecoder decoder;
  std::vector<Decoded> out;
  // The first frame and 5 bytes of the second's header.
  const size_t first = kFrameHeaderSize + 4;
  EXPECT_EQ(FeedInPieces(decoder, std::vector<uint8_t>(bytes.begin(), bytes.begin() + first + 5),
                         {64}, out),
            DecodeStatus::kOk);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(decoder.buffered(), 5u);
  EXPECT_EQ(FeedInPieces(decoder, std::vector<uint8_t>(bytes.begin() + first + 5, bytes.end() - 1),
                         {64}, out),
            DecodeStatus::kOk);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(decoder.buffered(), kFrameHeaderSize + 7);
  EXPECT_EQ(FeedInPieces(decoder, std::vector<uint8_t>(bytes.end() - 1, bytes.end()), {64}, out),
            DecodeStatus::kOk);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].payload, "efghijkl");
}

TEST(FrameCodecTest, PayloadLimitIsInclusiveAndCheckedOnTheHeaderAlone) {
  const struct {
    uint32_t limit;
    uint32_t length;
    DecodeStatus status;
  } cases[] = {
      {kDefaultMaxPayload, kDefaultMaxPayload, DecodeStatus::kOk},
      {kDefaultMaxPayload, kDefaultMaxPayload + 1, DecodeStatus::kTooLarge},
      {kDefaultMaxPayload, 0xFFFFFFFF, DecodeStatus::kTooLarge},
      {0, 0, DecodeStatus::kOk},
      {0, 1, DecodeStatus::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " length " << c.length);
    FrameDecoder decoder(c.limit);
    uint8_t wire[kFrameHeaderSize];
    EncodeFrameHeader(PacketHeader{0, 0, 1, 1}, c.length, wire);
    int frames = 0;
    const auto count = [&](const PacketHeader&, const uint8_t*, uint32_t) {
      return ++frames, true;
    };
    // Without a byte of payload the verdict on the header is already known.
    const DecodeStatus status = decoder.Feed(wire, sizeof wire, count).status;
    if (c.status == DecodeStatus::kOk) {
      EXPECT_EQ(status, DecodeStatus::kOk);
      const std::vector<uint8_t> payload(c.length, 0x5A);
      EXPECT_EQ(decoder.Feed(payload.data(), payload.size(), count).status, DecodeStatus::kOk);
      EXPECT_EQ(frames, 1);
    } else {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(frames, 0);
    }
  }
}

TEST(FrameCodecTest, WrongMagicStopsTheStreamUntilReset) {
  std::vector<uint8_t> bytes = Stream({Expect(1, 1, "good")});
  std::vector<uint8_t> bad = Stream({Expect(1, 2, "bad")});
  bad[7] ^= 0x01;  // one bit of the magic
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  const std::vector<uint8_t> after = Stream({Expect(1, 3, "after")});
  bytes.insert(bytes.end(), after.begin(), after.end());

  for (size_t piece : {size_t(1), bytes.size()}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder;
    std::vector<Decoded> out;
    EXPECT_EQ(FeedInPieces(decoder, bytes, {piece}, out), DecodeStatus::kBadMagic);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, "good");
    // Sticky: even a good frame is refused now.
    EXPECT_EQ(FeedInPieces(decoder, after, {after.size()}, out), DecodeStatus::kBadMagic);
    EXPECT_EQ(out.size(), 1u);

    decoder.Reset();
    EXPECT_EQ(FeedInPieces(decoder, after, {after.size()}, out), DecodeStatus::kOk);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].payload, "after");
  }
}

TEST(FrameCodecTest, HandlerCanStopDecodingMidFeed) {
  const std::vector<uint8_t> bytes =
      Stream({Expect(1, 1, "a"), Expect(1, 2, "b"), Expect(1, 3, "c")});
  // Stopping on the second frame, whether it lies whole in the feed or was
  // gathered from pieces.
  for (size_t piece : {size_t(1), size_t(14), bytes.size()}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder;
    std::vector<uint16_t> seen;
    DecodeStatus status = DecodeStatus::kOk;
    for (size_t at = 0; at < bytes.size() && status == DecodeStatus::kOk; at += piece) {
      status = decoder
                   .Feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                         [&](const PacketHeader& h, const uint8_t*, uint32_t) {
                           seen.push_back(h.subType);
                           return h.subType != 2;
                         })
                   .status;
    }
    EXPECT_EQ(status, DecodeStatus::kStopped);
    EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2}));
  }
}

TEST(FrameCodecTest, StopReportsWhatWasConsumedAndTheRestResumesWithoutLoss) {
  const std::vector<Decoded> frames = {
      Expect(1, 1, "first"), Expect(1, 2, ""),     Expect(1, 3, std::string(300, 'c')),
      Expect(1, 4, "d"),     Expect(1, 5, "last"),
  };
  const std::vector<uint8_t> bytes = Stream(frames);
  // Where each frame ends in the stream.
  std::vector<size_t> ends;
  for (size_t at = 0; const Decoded& f : frames)
    ends.push_back(at += kFrameHeaderSize + f.payload.size());

  // The handler stops on every frame, so each one is a pause and a resume:
  // frames whole in the feed, gathered from earlier feeds, and empty ones.
  for (size_t piece : {bytes.size(), size_t(1), size_t(5), size_t(13), size_t(100)}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder;
    std::vector<Decoded> out;
    std::vector<size_t> stops;  // stream offsets where Feed reported a stop
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min(piece, bytes.size() - at);
      const FeedResult fed = decoder.Feed(
          bytes.data() + at, n, [&](const PacketHeader& h, const uint8_t* p, uint32_t length) {
            out.push_back(
                {h.mainType, h.subType, h.reserved0, h.reserved1, std::string(p, p + length)});
            return false;
          });
      ASSERT_LE(fed.consumed, n);
      if (fed.status == DecodeStatus::kStopped) {
        stops.push_back(at + fed.consumed);
        EXPECT_EQ(decoder.buffered(), 0u);
      } else {
        ASSERT_EQ(fed.status, DecodeStatus::kOk);
        EXPECT_EQ(fed.consumed, n);
      }
      // Resume with the first byte not consumed.
      at += fed.consumed;
    }
    EXPECT_EQ(out, frames);
    EXPECT_EQ(stops, ends);
  }
}

TEST(FrameCodecTest, ErrorReportsTheBytesBeforeTheBadHeaderAsConsumed) {
  const std::vector<uint8_t> good = Stream({Expect(1, 1, "good")});
  std::vector<uint8_t> bad = Stream({Expect(1, 2, "bad")});
  bad[4] ^= 0xFF;  // the magic
  std::vector<uint8_t> bytes = good;
  bytes.insert(bytes.end(), bad.begin(), bad.end());

  const struct {
    const char* name;
    size_t first_feed;  // bytes in the first Feed; the rest in a second
    size_t consumed;    // what the Feed that meets the error reports
  } cases[] = {
      {"in the same feed as the good frame", bytes.size(), good.size()},
      {"at the start of a feed", good.size(), 0},
      {"begun in the earlier feed", good.size() + 3, 0},
      {"after a frame gathered across feeds", good.size() - 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    int delivered = 0;
    const auto count = [&](const PacketHeader&, const uint8_t*, uint32_t) {
      return ++delivered, true;
    };
    FeedResult fed = decoder.Feed(bytes.data(), c.first_feed, count);
    if (fed.status == DecodeStatus::kOk) {
      EXPECT_EQ(fed.consumed, c.first_feed);
      fed = decoder.Feed(bytes.data() + c.first_feed, bytes.size() - c.first_feed, count);
    }
    EXPECT_EQ(fed.status, DecodeStatus::kBadMagic);
    EXPECT_EQ(fed.consumed, c.consumed);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(decoder.status(), DecodeStatus::kBadMagic);
    // Sticky, and nothing more is taken.
    fed = decoder.Feed(good.data(), good.size(), count);
    EXPECT_EQ(fed.status, DecodeStatus::kBadMagic);
    EXPECT_EQ(fed.consumed, 0u);
    EXPECT_EQ(delivered, 1);
  }
}

TEST(FrameCodecTest, GatheringALargeFrameDoesNotKeepItsMemory) {
  const std::vector<uint8_t> big = Stream({Expect(5, 0, std::string(1 << 20, 'b'))});
  const std::vector<uint8_t> small = Stream({Expect(1, 0, std::string(1000, 's'))});
  FrameDecoder decoder(1 << 20);
  std::vector<Decoded> out;
  // Both split, so both are gathered in the decoder's buffer.
  EXPECT_EQ(FeedInPieces(decoder, big, {4096}, out), DecodeStatus::kOk);
  EXPECT_LE(decoder.held_capacity(), 16u * 1024);
  EXPECT_EQ(FeedInPieces(decoder, small, {100}, out), DecodeStatus::kOk);
  EXPECT_LE(decoder.held_capacity(), 16u * 1024);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.size(), size_t(1) << 20);
  EXPECT_EQ(out[1].payload, std::string(1000, 's'));
  EXPECT_EQ(decoder.buffered(), 0u);
}

}  // namespace
}  // namespace sockhub
