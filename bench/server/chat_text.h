// The texts the benchmark's clients chat with, the same for every protocol:
// a kind letter, an eight-digit sequence number and a sentence, about 40
// bytes, as a player's line in a lobby would be.
//
//   d  a message of a stream, only counted
//   e  a message of a stream that asks for an answer (the sender's window
//      moves on with it; also each probe of the round trip)
//   r  the answer to an `e` message, carrying its sequence number
#ifndef VEXA_BENCH_SERVER_CHAT_TEXT_H_
#define VEXA_BENCH_SERVER_CHAT_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace vexa::bench {

inline constexpr char kData = 'd';
inline constexpr char kEcho = 'e';
inline constexpr char kReply = 'r';

inline std::string ChatText(char kind, uint32_t seq) {
  char text[64];
  std::snprintf(text, sizeof text, "%c%08u see you in the lobby at nine", kind, seq % 100000000u);
  return text;
}

// The kind and sequence number of a text; false when it is not one of ours.
inline bool ParseChatText(const char* text, size_t length, char* kind, uint32_t* seq) {
  if (length < 9) return false;
  if (text[0] != kData && text[0] != kEcho && text[0] != kReply) return false;
  uint32_t value = 0;
  for (size_t i = 1; i < 9; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + uint32_t(text[i] - '0');
  }
  *kind = text[0];
  *seq = value;
  return true;
}

// A stream of `total` messages with at most `window` unanswered: which of
// them ask for an answer (every quarter window, and the last one).
inline bool AsksForAnswer(uint32_t seq, uint32_t total, uint32_t window) {
  const uint32_t every = window >= 4 ? window / 4 : 1;
  return seq + 1 == total || (seq + 1) % every == 0;
}

}  // namespace vexa::bench

#endif  // VEXA_BENCH_SERVER_CHAT_TEXT_H_
