// The three groups every account has, with the names the library gives them
// (GB2312: "friends", "online administrators", "recent playmates"). The
// store puts them into every group table it loads; the reference server
// lists them with each account's own groups, so that a host sees them from
// its first session on.
#ifndef VEXA_STORE_DEFAULT_GROUPS_H_
#define VEXA_STORE_DEFAULT_GROUPS_H_

#include <cstdint>

#include "vexa/records.h"

namespace vexa::store {

struct DefaultGroup {
  int32_t id;
  const char* name;
};

// In ascending id order.
inline constexpr DefaultGroup kDefaultGroups[] = {
    {kVexaGroupFriends, "\xBA\xC3\xD3\xD1"},
    {kVexaGroupOnlineAdmins, "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1"},
    {kVexaGroupRecentPlaymates, "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9"},
};

}  // namespace vexa::store

#endif  // VEXA_STORE_DEFAULT_GROUPS_H_
