// Administration on a database, each command one batch.
#include "server/admin/admin.h"

#include <asio/ip/address.hpp>

#include <cstring>
#include <ctime>
#include <iomanip>
#include <vector>

#include "server/accounts/rules.h"
#include "server/core/password_hash.h"
#include "server/core/protocol.h"
#include "tools/text/gbk_text.h"

namespace vexa::server {
namespace {

bool ValidName(std::string_view name, std::string* error) {
  if (name.empty()) {
    *error = "the name is empty";
    return false;
  }
  if (name.size() > kMaxNameBytes) {
    *error = "the name is longer than " + std::to_string(kMaxNameBytes) + " bytes in GBK";
    return false;
  }
  if (name.find('\0') != std::string_view::npos) {
    *error = "the name holds a NUL";
    return false;
  }
  return true;
}

// Runs `body` as one batch; a StorageError becomes the error message.
template <typename Body>
bool InBatch(Storage& storage, std::string* error, Body body) {
  try {
    storage.BeginBatch();
    if (!body()) {
      storage.AbortBatch();
      return false;
    }
    storage.CommitBatch();
    return true;
  } catch (const StorageError& e) {
    storage.AbortBatch();
    *error = e.what();
    return false;
  }
}

// A system message's text: no NUL, and it fits one message.
bool ValidChatText(std::string_view text, std::string* error) {
  if (text.find('\0') != std::string_view::npos) {
    *error = "the text holds a NUL";
    return false;
  }
  if (text.size() > wire::kMaxChatText) {
    *error = "the text is too long for one message";
    return false;
  }
  return true;
}

}  // namespace

std::string FormatTime(int64_t seconds) {
  if (seconds <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

ProfileInfo MakeProfile(uint32_t user, std::string_view name) {
  ProfileInfo profile;
  std::memset(&profile, 0, sizeof(profile));
  profile.userId = user;
  PutField(reinterpret_cast<uint8_t*>(profile.body), sizeof(profile.body), name);
  return profile;
}

bool ValidPassword(std::string_view password, std::string* error) {
  if (password.empty()) {
    *error = "the password is empty";
    return false;
  }
  if (password.size() > kMaxPasswordLength) {
    *error = "the password is longer than " + std::to_string(kMaxPasswordLength) + " bytes";
    return false;
  }
  if (password.find('\0') != std::string_view::npos) {
    *error = "the password holds a NUL";
    return false;
  }
  return true;
}

bool AddUser(Storage& storage, uint32_t user, std::string_view name, std::string_view password,
             std::string* error) {
  if (user == 0) {
    *error = "user id 0 is reserved for the system";
    return false;
  }
  if (!ValidName(name, error) || !ValidPassword(password, error)) return false;
  const PasswordRecord record = HashPassword(password);
  return InBatch(storage, error, [&] {
    if (!storage.AddUser(MakeProfile(user, name), record)) {
      *error = "user " + std::to_string(user) + " exists already";
      return false;
    }
    return true;
  });
}

bool ChangePassword(Storage& storage, uint32_t user, std::string_view password,
                    std::string* error) {
  if (!ValidPassword(password, error)) return false;
  const PasswordRecord record = HashPassword(password);
  return InBatch(storage, error, [&] {
    if (!storage.SetPassword(user, record)) {
      *error = "no user " + std::to_string(user);
      return false;
    }
    AccountChange change;
    change.user = user;
    change.kind = AccountChangeKind::kCredentials;
    storage.AddAccountChange(change);
    return true;
  });
}

bool SetUserDisabled(Storage& storage, uint32_t user, bool disabled, std::string* error) {
  return InBatch(storage, error, [&] {
    if (!storage.SetDisabled(user, disabled)) {
      *error = "no user " + std::to_string(user);
      return false;
    }
    AccountChange change;
    change.user = user;
    change.kind = disabled ? AccountChangeKind::kDisabled : AccountChangeKind::kEnabled;
    storage.AddAccountChange(change);
    return true;
  });
}

bool DeleteUser(Storage& storage, uint32_t user, size_t* contacts, std::string* error) {
  return InBatch(storage, error, [&] {
    if (!storage.FindProfile(user)) {
      *error = "no user " + std::to_string(user);
      return false;
    }
    // Each contact goes as when the user removes it (Contact/4): from both
    // sides, both data versions raised, the removal stored for the other.
    const std::vector<uint32_t> peers = storage.ListContactIds(user);
    for (const uint32_t peer : peers) accounts::RemoveContact(storage, user, peer);
    *contacts = peers.size();
    storage.RemoveUser(user);
    AccountChange change;
    change.user = user;
    change.kind = AccountChangeKind::kDeleted;
    storage.AddAccountChange(change);
    return true;
  });
}

bool StoreBroadcast(Storage& storage, std::string_view text, std::string* error) {
  if (text.empty()) {
    *error = "the text is empty";
    return false;
  }
  if (!ValidChatText(text, error)) return false;
  Broadcast broadcast;
  broadcast.text.assign(text);
  return InBatch(storage, error, [&] {
    storage.AddBroadcast(broadcast);
    return true;
  });
}

bool RenameUser(Storage& storage, uint32_t user, std::string_view name, std::string* error) {
  if (!ValidName(name, error)) return false;
  return InBatch(storage, error, [&] {
    std::optional<ProfileInfo> profile = storage.FindProfile(user);
    if (!profile) {
      *error = "no user " + std::to_string(user);
      return false;
    }
    PutField(reinterpret_cast<uint8_t*>(profile->body), sizeof(profile->body), name);
    accounts::ChangeProfile(storage, *profile);
    return true;
  });
}

bool SendSystemMessage(Storage& storage, uint32_t to, uint32_t about, std::string_view text,
                       std::string* error) {
  if (!ValidChatText(text, error)) return false;
  OutboxItem item;
  item.owner = to;
  item.kind = OutboxKind::kMessage;
  item.peer = about;
  item.body = wire::EncodeChat({VexaSenderKind::System, about, to}, text);
  return InBatch(storage, error, [&] {
    if (!storage.FindProfile(to)) {
      *error = "no user " + std::to_string(to);
      return false;
    }
    if (!accounts::StoreMessage(storage, {kMaxQueuedMessages, kMaxQueuedBytes}, item)) {
      *error = "user " + std::to_string(to) + " has " +
               std::to_string(storage.CountOutboxMessages(to)) +
               " messages waiting, as many as may wait (see `user outbox`)";
      return false;
    }
    return true;
  });
}

namespace {

const char* KindName(OutboxKind kind) {
  switch (kind) {
    case OutboxKind::kMessage:
      return "message";
    case OutboxKind::kAnswer:
      return "answer";
    case OutboxKind::kUpdate:
      return "update";
    case OutboxKind::kRemoved:
      return "removed";
  }
  return "?";
}

bool KnownUser(Storage& storage, uint32_t user, std::string* error) {
  if (storage.FindProfile(user)) return true;
  *error = "no user " + std::to_string(user);
  return false;
}

}  // namespace

bool ShowOutbox(Storage& storage, uint32_t user, std::ostream& out, std::string* error) {
  try {
    if (!KnownUser(storage, user, error)) return false;
    out << "id\tkind\tpeer\tcode\tbytes\n";
    // Read in parts, so that an outbox of any size is shown in bounded memory.
    constexpr size_t kRows = 1000;
    size_t notices = 0;
    for (const bool messages : {false, true}) {
      uint64_t after = 0;
      for (;;) {
        const std::vector<OutboxItem> items =
            storage.ListOutboxPage(user, after, messages, kRows, size_t(16) << 20);
        for (const OutboxItem& item : items) {
          after = item.id;
          notices += !messages;
          out << item.id << '\t' << KindName(item.kind) << '\t' << item.peer << '\t' << item.code
              << '\t' << item.body.size() << '\n';
        }
        if (items.empty()) break;
      }
    }
    out << "total: " << storage.CountOutboxMessages(user) << " messages of "
        << storage.OutboxMessageBytes(user) << " bytes, " << notices << " notices\n";
    return true;
  } catch (const StorageError& e) {
    *error = e.what();
    return false;
  }
}

bool ClearOutbox(Storage& storage, uint32_t user, size_t* removed, std::string* error) {
  return InBatch(storage, error, [&] {
    if (!KnownUser(storage, user, error)) return false;
    *removed = storage.ClearOutbox(user);
    return true;
  });
}

bool StoreUnlock(Storage& storage, uint32_t user, const std::string& address, std::string* error) {
  ThrottleClear clear;
  clear.user = user;
  if (!address.empty()) {
    asio::error_code bad;
    const asio::ip::address parsed = asio::ip::make_address(address, bad);
    if (bad) {
      *error = address + " is not an IP address";
      return false;
    }
    clear.address = parsed.to_string();  // as the server names it
  }
  return InBatch(storage, error, [&] {
    if (user != 0 && !storage.FindProfile(user)) {
      *error = "no user " + std::to_string(user);
      return false;
    }
    storage.AddThrottleClear(clear);
    return true;
  });
}

void ListUsers(Storage& storage, std::ostream& out) {
  out << "id\tname\tonline\tsession value\trelay value\tdata version\tcontacts\tlast login\n";
  for (const UserSummary& user : storage.ListUsers()) {
    out << user.profile.userId << '\t' << text::GbkToUtf8(text::FieldText(user.profile.body))
        << '\t' << (user.online ? "yes" : "no") << '\t' << user.session_value << '\t'
        << user.relay_value << '\t' << user.data_version << '\t' << user.contacts << '\t'
        << FormatTime(user.last_login) << '\n';
  }
}

}  // namespace vexa::server
