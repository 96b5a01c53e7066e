// The administration commands' work on a database: users, passwords,
// renames and system messages. A running server on the same file sees each
// change (WAL keeps the two processes safe), and delivers a message or a
// renamed contact's record to an online user within a second.
//
// Changes that a running server must act on beyond delivering what they
// stored (a session to close, credentials it may keep) also leave an
// AccountChange for it (storage.h), which it takes at the same poll.
//
// Texts come in as GBK, the clients' encoding; the command line converts.
// Each function returns false with a message for the operator in *error.
#ifndef VEXA_SERVER_ADMIN_ADMIN_H_
#define VEXA_SERVER_ADMIN_ADMIN_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace vexa::server {

// The longest name, in GBK bytes, kept at the start of the profile body.
inline constexpr size_t kMaxNameBytes = 63;

// A profile with the user's id and its name at the start of the body; the
// rest of the body is zero.
ProfileInfo MakeProfile(uint32_t user, std::string_view name);

bool AddUser(Storage& storage, uint32_t user, std::string_view name, std::string_view password,
             std::string* error);
bool ChangePassword(Storage& storage, uint32_t user, std::string_view password, std::string* error);
// Disables (`disabled`) or enables the user's logins. A disabled user's
// login is refused as a wrong password is (VexaLoginStatus 1), and a running
// server closes its session with ChatEvent 112 within a second. Doing it
// twice is no error.
bool SetUserDisabled(Storage& storage, uint32_t user, bool disabled, std::string* error);
// Removes the user and all its data (see Storage::RemoveUser). Every account
// that had it as a contact loses it as a contact removal does: its data
// version rises and it gets the removal notice (at once when online, else at
// its next login). A running server closes the user's session with ChatEvent
// 112. *contacts is how many accounts lost it.
bool DeleteUser(Storage& storage, uint32_t user, size_t* contacts, std::string* error);
// A system message (sender kind 0, sender id 0) to every user there is now:
// stored once, whatever the number of users; each gets it at its next login
// or, when online on a running server, within a second.
bool StoreBroadcast(Storage& storage, std::string_view text, std::string* error);
// A new name: the user's data version and that of every account that has
// it as a contact rise, and each of those accounts gets its new record.
bool RenameUser(Storage& storage, uint32_t user, std::string_view name, std::string* error);
// A system message (sender kind 0) to `to`, stored for delivery. `about` is
// the sender id it carries: the contact whose history keeps it, or 0. Kept
// to the bounds of what may wait for one user, as every message is.
bool SendSystemMessage(Storage& storage, uint32_t to, uint32_t about, std::string_view text,
                       std::string* error);
// What waits for a user: one line per item (id, kind, peer, code, bytes;
// never a text), with a header line and a last line of totals.
bool ShowOutbox(Storage& storage, uint32_t user, std::ostream& out, std::string* error);
// Removes all of it; *removed is how many items.
bool ClearOutbox(Storage& storage, uint32_t user, size_t* removed, std::string* error);
// One line per user, with a header line; names shown in UTF-8.
void ListUsers(Storage& storage, std::ostream& out);

// Stores an unlock for the login throttle of a running server on the same
// database, which applies it at its next poll (within a second): the
// failures of account `user` (0: none), or of `address` (empty: none; an
// IP address as the server logs it), and of every pair they are part of.
// The throttle lives in the server's memory, so an unlock stored while no
// server runs is dropped by the next one to start.
bool StoreUnlock(Storage& storage, uint32_t user, const std::string& address, std::string* error);

// A time as the commands show it: "2027-01-02 06:12:40Z" (UTC), or "never"
// for 0 and less.
std::string FormatTime(int64_t seconds);

// Checks a password's form (not empty, at most 63 bytes, no NUL).
bool ValidPassword(std::string_view password, std::string* error);

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_ADMIN_H_
