// The names a host reads in vexa/codes.h against the numbers the wire
// carries (docs/protocol.md): the library, the reference server and the
// tools all send and read these names, so a value changed here would change
// the protocol for every host built before. And the login-refusal notices as
// 100 + the login status.
#include <gtest/gtest.h>

#include <cstdint>

#include "vexa/codes.h"

namespace {

struct Pair {
  const char* name;
  uint32_t host;
  uint32_t wire;
};

void ExpectSame(const Pair* pairs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(pairs[i].host, pairs[i].wire) << pairs[i].name;
  }
}

TEST(CodesTest, LoginStatusesAreTheWires) {
  const Pair pairs[] = {
      {"Accepted", VexaLoginStatus::Accepted, 0},
      {"WrongCredentials", VexaLoginStatus::WrongCredentials, 1},
      {"Malformed", VexaLoginStatus::Malformed, 2},
      {"Throttled", VexaLoginStatus::Throttled, 3},
      {"Unavailable", VexaLoginStatus::Unavailable, 4},
  };
  ExpectSame(pairs, std::size(pairs));
}

TEST(CodesTest, ChatEventsAreTheWires) {
  const Pair pairs[] = {
      {"Queued", VexaChatEvent::Queued, 1},
      {"NotContact", VexaChatEvent::NotContact, 2},
      {"Malformed", VexaChatEvent::Malformed, 3},
      {"RateLimited", VexaChatEvent::RateLimited, 4},
      {"RecipientFull", VexaChatEvent::RecipientFull, 5},
      {"NotStored", VexaChatEvent::NotStored, 6},
      {"LoginRefused", VexaChatEvent::LoginRefused, 100},
      {"SessionReplaced", VexaChatEvent::SessionReplaced, 110},
      {"SessionClosedByOperator", VexaChatEvent::SessionClosedByOperator, 111},
      {"AccountDisabled", VexaChatEvent::AccountDisabled, 112},
      {"size", kVexaChatEventSize, 8},
  };
  ExpectSame(pairs, std::size(pairs));
}

TEST(CodesTest, ALoginRefusalNoticeIsOneHundredAndTheStatus) {
  const Pair pairs[] = {
      {"WrongCredentials", VexaChatEvent::LoginWrongCredentials,
       uint32_t{VexaChatEvent::LoginRefused} + VexaLoginStatus::WrongCredentials},
      {"Malformed", VexaChatEvent::LoginMalformed,
       uint32_t{VexaChatEvent::LoginRefused} + VexaLoginStatus::Malformed},
      {"Throttled", VexaChatEvent::LoginThrottled,
       uint32_t{VexaChatEvent::LoginRefused} + VexaLoginStatus::Throttled},
      {"Unavailable", VexaChatEvent::LoginUnavailable,
       uint32_t{VexaChatEvent::LoginRefused} + VexaLoginStatus::Unavailable},
  };
  ExpectSame(pairs, std::size(pairs));
}

TEST(CodesTest, ContactAnswersAreTheWires) {
  const Pair pairs[] = {
      {"Accepted", VexaContactAnswer::Accepted, 0},
      {"Refused", VexaContactAnswer::Refused, 2},
      {"NoSuchUser", VexaContactAnswer::NoSuchUser, 3},
      {"Yourself", VexaContactAnswer::Yourself, 4},
      {"AlreadyContact", VexaContactAnswer::AlreadyContact, 5},
      {"TooManyRequests", VexaContactAnswer::TooManyRequests, 6},
      {"ListFull", VexaContactAnswer::ListFull, 7},
      {"NotStored", VexaContactAnswer::NotStored, 8},
  };
  ExpectSame(pairs, std::size(pairs));
}

// Every notice that is about a message, a login or a session's end has a
// value of its own: a host switches on them.
TEST(CodesTest, ChatEventValuesAreDistinct) {
  const uint32_t codes[] = {
      VexaChatEvent::Queued,
      VexaChatEvent::NotContact,
      VexaChatEvent::Malformed,
      VexaChatEvent::RateLimited,
      VexaChatEvent::RecipientFull,
      VexaChatEvent::NotStored,
      VexaChatEvent::LoginWrongCredentials,
      VexaChatEvent::LoginMalformed,
      VexaChatEvent::LoginThrottled,
      VexaChatEvent::LoginUnavailable,
      VexaChatEvent::SessionReplaced,
      VexaChatEvent::SessionClosedByOperator,
      VexaChatEvent::AccountDisabled,
  };
  for (size_t i = 0; i < std::size(codes); ++i) {
    for (size_t j = i + 1; j < std::size(codes); ++j)
      EXPECT_NE(codes[i], codes[j]) << i << " " << j;
  }
}

}  // namespace
