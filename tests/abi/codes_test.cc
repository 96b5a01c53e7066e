// The names a host reads in vexa/codes.h against the values the reference
// server sends (server/core/protocol.h), so that neither list drifts from the
// other; and the login-refusal notices as 100 + the login status.
#include <gtest/gtest.h>

#include <cstdint>

#include "server/core/protocol.h"
#include "vexa/codes.h"

namespace {

namespace server = vexa::server;

struct Pair {
  const char* name;
  uint32_t host;
  uint32_t server;
};

void ExpectSame(const Pair* pairs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(pairs[i].host, pairs[i].server) << pairs[i].name;
  }
}

TEST(CodesTest, LoginStatusesAreTheServers) {
  const Pair pairs[] = {
      {"Accepted", VexaLoginStatus::Accepted, server::kLoginAccepted},
      {"WrongCredentials", VexaLoginStatus::WrongCredentials, server::kLoginRefused},
      {"Malformed", VexaLoginStatus::Malformed, server::kLoginMalformed},
      {"Throttled", VexaLoginStatus::Throttled, server::kLoginThrottled},
      {"Unavailable", VexaLoginStatus::Unavailable, server::kLoginUnavailable},
  };
  ExpectSame(pairs, std::size(pairs));
}

TEST(CodesTest, ChatEventsAreTheServers) {
  const Pair pairs[] = {
      {"Queued", VexaChatEvent::Queued, server::kChatQueued},
      {"NotContact", VexaChatEvent::NotContact, server::kChatNotContact},
      {"Malformed", VexaChatEvent::Malformed, server::kChatMalformed},
      {"RateLimited", VexaChatEvent::RateLimited, server::kChatRateLimited},
      {"RecipientFull", VexaChatEvent::RecipientFull, server::kChatQueueFull},
      {"NotStored", VexaChatEvent::NotStored, server::kChatNotStored},
      {"LoginRefused", VexaChatEvent::LoginRefused, server::kChatLoginRefused},
      {"size", kVexaChatEventSize, server::kChatEventSize},
  };
  ExpectSame(pairs, std::size(pairs));
}

TEST(CodesTest, ALoginRefusalNoticeIsOneHundredAndTheStatus) {
  const Pair pairs[] = {
      {"WrongCredentials", VexaChatEvent::LoginWrongCredentials,
       uint32_t{VexaChatEvent::LoginRefused} + server::kLoginRefused},
      {"Malformed", VexaChatEvent::LoginMalformed,
       uint32_t{VexaChatEvent::LoginRefused} + server::kLoginMalformed},
      {"Throttled", VexaChatEvent::LoginThrottled,
       uint32_t{VexaChatEvent::LoginRefused} + server::kLoginThrottled},
      {"Unavailable", VexaChatEvent::LoginUnavailable,
       uint32_t{VexaChatEvent::LoginRefused} + server::kLoginUnavailable},
  };
  ExpectSame(pairs, std::size(pairs));
}

TEST(CodesTest, ContactAnswersAreTheServers) {
  const Pair pairs[] = {
      {"Accepted", VexaContactAnswer::Accepted, server::kAnswerAccepted},
      {"Refused", VexaContactAnswer::Refused, server::kAnswerRefused},
      {"NoSuchUser", VexaContactAnswer::NoSuchUser, server::kAnswerNoSuchUser},
      {"Yourself", VexaContactAnswer::Yourself, server::kAnswerYourself},
      {"AlreadyContact", VexaContactAnswer::AlreadyContact, server::kAnswerAlreadyContact},
      {"TooManyRequests", VexaContactAnswer::TooManyRequests, server::kAnswerTooManyRequests},
      {"ListFull", VexaContactAnswer::ListFull, server::kAnswerListFull},
      {"NotStored", VexaContactAnswer::NotStored, server::kAnswerUnavailable},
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
