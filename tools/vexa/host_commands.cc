// The commands a user types (or a script writes with --json): one table, one
// handler each. Every handler checks what it was given before it calls the
// library, so a mistake gets a sentence, never a request the server refuses.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tools/text/arguments.h"
#include "tools/text/gbk_text.h"
#include "tools/text/history_file.h"
#include "tools/text/history_page.h"
#include "tools/vexa/host.h"
#include "tools/vexa/options.h"
#include "wire/chat_block.h"

namespace vexa::cli {

using text::FieldText;
using text::GbkToUtf8;
using text::HistoryEntry;
using text::ReadHistory;
using text::TerminalSafe;
using text::Utf8ToGbk;

namespace {

enum Needs { kNothing = 0, kAccount = 1, kServer = 2 };

// Text fields carry at most 30 bytes; a playmate's second text 62; a relay
// block 84 bytes after the id, with the terminator.
constexpr size_t kMaxFieldText = 30;
constexpr size_t kMaxPlaymateNote = 62;
constexpr size_t kMaxRelayText = sizeof(RelayBlock) - 4 - 1;
// One message carries the chat head, the text and its terminator.
using wire::kMaxChatText;

// "\n" in a typed message is a line break (CR LF, as the history expects);
// "\\" is one backslash.
std::string DecodeEscapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
      out.append(text[i + 1] == 'n' ? "\r\n" : "\\");
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The GBK form of a typed text within a byte limit, or a sentence saying why not.
std::optional<std::string> ToGbk(const std::string& utf8, size_t max_bytes, const char* what,
                                 std::string* error) {
  std::string gbk;
  if (!Utf8ToGbk(utf8, &gbk, error)) {
    *error = std::string(what) + ": " + *error;
    return std::nullopt;
  }
  if (gbk.size() > max_bytes) {
    *error = std::string(what) + " is too long: " + std::to_string(gbk.size()) +
             " bytes in GBK, at most " + std::to_string(max_bytes) +
             " (a Chinese character takes 2)";
    return std::nullopt;
  }
  return gbk;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Words of a command line; a word may be put in double quotes to hold spaces.
class Host::Args {
 public:
  explicit Args(std::string_view text) : rest_(text) {}

  std::optional<std::string> Word() {
    Skip();
    if (rest_.empty()) return std::nullopt;
    std::string word;
    if (rest_[0] == '"') {
      const size_t close = rest_.find('"', 1);
      if (close != std::string_view::npos) {
        word = std::string(rest_.substr(1, close - 1));
        rest_.remove_prefix(close + 1);
        return word;
      }
    }
    const size_t end = rest_.find_first_of(" \t");
    word = std::string(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
    return word;
  }

  // Everything left as one text: without the spaces around it, and without
  // the quotes when it is one quoted word ("Team Blue").
  std::string Text() {
    std::string rest = Rest();
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"' &&
        rest.find('"', 1) == rest.size() - 1) {
      return rest.substr(1, rest.size() - 2);
    }
    return rest;
  }

  // Everything left, without the spaces around it.
  std::string Rest() {
    Skip();
    std::string_view rest = rest_;
    rest_ = std::string_view();
    const size_t last = rest.find_last_not_of(" \t");
    return std::string(last == std::string_view::npos ? std::string_view()
                                                      : rest.substr(0, last + 1));
  }

  // The next word as a user id; false when it is missing or not one.
  bool UserId(uint32_t* id) {
    const std::optional<std::string> word = Word();
    const std::optional<uint32_t> parsed = word ? ParseUserId(*word) : std::nullopt;
    if (!parsed) return false;
    *id = *parsed;
    return true;
  }

  bool AtEnd() {
    Skip();
    return rest_.empty();
  }

 private:
  void Skip() {
    const size_t start = rest_.find_first_not_of(" \t");
    rest_.remove_prefix(start == std::string_view::npos ? rest_.size() : start);
  }
  std::string_view rest_;
};

struct Host::CommandSpec {
  const char* name;
  const char* usage;
  const char* help;
  int needs;
  Report (Host::*run)(const std::string& name, Args& args);
};

const std::vector<Host::CommandSpec>& Host::Commands() {
  static const std::vector<CommandSpec> commands = {
      {"contacts", "contacts", "list your contacts", kAccount, &Host::Contacts},
      {"groups", "groups", "list your contact groups", kAccount, &Host::Groups},
      {"playmates", "playmates", "list your recent playmates", kAccount, &Host::Playmates},
      {"add", "add ID", "ask user ID to become your contact", kServer, &Host::Add},
      // A contact is named by its id, its name or your remark wherever ID is
      // taken (except add, playmate and relay value).
      {"accept", "accept ID", "accept the contact request of user ID", kServer, &Host::Answer},
      {"refuse", "refuse ID", "refuse the contact request of user ID", kServer, &Host::Answer},
      {"remark", "remark ID TEXT", "set your remark on a contact (empty TEXT clears it)", kServer,
       &Host::Remark},
      {"delete", "delete ID", "remove a contact", kServer, &Host::Delete},
      {"group add", "group add NAME", "create a contact group", kServer, &Host::GroupAdd},
      {"group rename", "group rename GROUP NAME", "rename a group (GROUP: its id or name)", kServer,
       &Host::GroupRename},
      {"group delete", "group delete GROUP", "delete an empty group", kServer, &Host::GroupDelete},
      {"move", "move ID GROUP", "move a contact into a group", kServer, &Host::Move},
      {"say", "say ID TEXT", "send a message (\\n in TEXT is a line break)", kServer, &Host::Say},
      {"history", "history ID [N|all]",
       "the history file with user ID and its last N messages (20 unless said)", kAccount,
       &Host::History},
      {"page", "page ID [FILE]",
       "write the history with user ID as a page to read in a browser (FILE, or pages/ in the "
       "data directory)",
       kAccount, &Host::Page},
      {"playmate add", "playmate add ID NAME [NOTE]", "add a recent playmate", kAccount,
       &Host::PlaymateAdd},
      {"playmate remove", "playmate remove ID", "remove a recent playmate", kAccount,
       &Host::PlaymateRemove},
      {"relay value", "relay value N", "send a relay value (a number) to the server", kServer,
       &Host::RelayValue},
      {"relay", "relay ID TEXT", "send a relay block with TEXT to contact ID", kServer,
       &Host::Relay},
      {"refresh", "refresh", "fetch the whole account data from the server again", kServer,
       &Host::Refresh},
      {"reconnect", "reconnect", "connect again now, after the connection was lost", kAccount,
       &Host::Reconnect},
      {"offline", "offline", "stop reconnecting and stay offline", kAccount, &Host::Offline},
      {"help", "help", "show this list", kNothing, &Host::Help},
      {"quit", "quit", "leave (so does the end of input)", kNothing, &Host::Quit},
  };
  return commands;
}

Report Host::RunCommand(const std::string& line) {
  Args args(line);
  const std::string first = args.Word().value_or("");
  Args after_first = args;
  const std::string second = after_first.Word().value_or("");
  for (const CommandSpec& spec : Commands()) {
    const std::string_view name = spec.name;
    const bool two_words = name.find(' ') != std::string_view::npos;
    if (two_words ? name != first + " " + second : name != first) continue;
    if (const auto why = Refusal(spec.needs)) return ErrorReport(spec.name, *why);
    Args& rest = two_words ? after_first : args;
    return (this->*spec.run)(spec.name, rest);
  }
  if (first == "group" || first == "playmate") {
    return ErrorReport(
        first,
        "usage: " + first + (first == "group" ? " add|rename|delete ..." : " add|remove ..."));
  }
  return ErrorReport(first, "unknown command \"" + first + "\" (type help for the list)");
}

bool Host::RefusalOf(const std::string& line) const {
  Args args(line);
  const std::string first = args.Word().value_or("");
  const std::string second = args.Word().value_or("");
  for (const CommandSpec& spec : Commands()) {
    const std::string_view name = spec.name;
    const bool two_words = name.find(' ') != std::string_view::npos;
    if (two_words ? name != first + " " + second : name != first) continue;
    return Refusal(spec.needs).has_value();
  }
  return false;
}

std::optional<std::string> Host::Refusal(int needs) const {
  if (needs == kNothing) return std::nullopt;
  if (!account_open_) return "no account is open yet: wait until the login has finished";
  if (fetching_) return "the account data is on its way from the server; try again in a moment";
  if (needs == kServer && link_ != Link::kConnected) {
    return "not connected to the server: contacts, groups, playmates and history still work";
  }
  return std::nullopt;
}

namespace {

Report Usage(const std::string& name, const char* usage) {
  return ErrorReport(name, std::string("usage: ") + usage);
}

}  // namespace

std::optional<uint32_t> Host::ContactId(const std::string& word, std::string* why) const {
  if (const std::optional<uint32_t> parsed = ParseUserId(word)) {
    if (StoredContact(*parsed) != nullptr) return parsed;
  }
  // A name or a remark, compared in GBK as the store holds them.
  std::string gbk, error;
  std::vector<uint32_t> named;
  if (Utf8ToGbk(word, &gbk, &error) && !gbk.empty()) {
    for (const UserInfo& c : Account().contacts) {
      if (FieldText(c.record.profile.body) == gbk || FieldText(c.record.remark) == gbk) {
        named.push_back(c.record.profile.userId);
      }
    }
  }
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    *why = ParseUserId(word) ? word + " is not one of your contacts"
                             : "\"" + word + "\" is neither a contact's id, name nor remark";
    return std::nullopt;
  }
  std::string ids;
  for (uint32_t id : named) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  *why = "several contacts are called \"" + word + "\" (" + ids + "): give the id";
  return std::nullopt;
}

const UserInfo* Host::FindContact(const std::string& command, Args& args, uint32_t* id,
                                  Report* error) const {
  const std::optional<std::string> word = args.Word();
  if (!word) {
    *error = ErrorReport(command, "a contact is needed: its id, name or remark");
    return nullptr;
  }
  std::string why;
  const std::optional<uint32_t> found_id = ContactId(*word, &why);
  if (!found_id) {
    *error = ErrorReport(command, why);
    return nullptr;
  }
  *id = *found_id;
  return StoredContact(*found_id);
}

const UserInfo* Host::StoredContact(uint32_t id) const {
  return removed_.count(id) != 0 ? nullptr : store_->FindUserInfo(id);
}

AccountView Host::Account() const {
  AccountView view = ReadAccount(store_);
  std::erase_if(view.contacts,
                [this](const UserInfo& c) { return removed_.count(c.record.profile.userId) != 0; });
  return view;
}

std::optional<SubGroupInfo> Host::FindGroup(const std::string& text) const {
  if (const auto id = ParseGroupId(text)) {
    const SubGroupInfo* found = store_->FindSubGroup(*id);
    if (found == nullptr) return std::nullopt;
    SubGroupInfo copy;
    std::memcpy(&copy, found, sizeof(copy));
    return copy;
  }
  std::string gbk, error;
  if (!Utf8ToGbk(text, &gbk, &error)) return std::nullopt;
  for (const SubGroupInfo& g : ReadAccount(store_).groups) {
    if (FieldText(g.name) == gbk) return g;
  }
  return std::nullopt;
}

Report Host::Contacts(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "contacts");
  const AccountView view = Account();
  Json list = Json::array();
  std::string text = Plural(view.contacts.size(), "contact", "contacts") + ":";
  for (const UserInfo& c : view.contacts) {
    const std::string group = GroupName(view.groups, c.record.groupId);
    list.push_back(ContactJson(c, group, presence_));
    text += "\n  " + ContactLine(c, group, presence_);
  }
  return ResultReport(name, Json{{"contacts", std::move(list)}}, text);
}

Report Host::Groups(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "groups");
  const AccountView view = Account();
  Json list = Json::array();
  std::string text = Plural(view.groups.size(), "group", "groups") + ":";
  for (const SubGroupInfo& g : view.groups) {
    list.push_back(GroupJson(g, view.contacts));
    text += "\n  " + GroupLine(g, view.contacts);
  }
  return ResultReport(name, Json{{"groups", std::move(list)}}, text);
}

Report Host::Playmates(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "playmates");
  const AccountView view = ReadAccount(store_);
  Json list = Json::array();
  std::string text = Plural(view.playmates.size(), "recent playmate", "recent playmates") + ":";
  for (const GameMate& m : view.playmates) {
    list.push_back(PlaymateJson(m));
    text += "\n  " + PlaymateLine(m);
  }
  return ResultReport(name, Json{{"playmates", std::move(list)}}, text);
}

Report Host::Add(const std::string& name, Args& args) {
  uint32_t id = 0;
  const bool have_id = args.UserId(&id);
  if (!have_id || !args.AtEnd()) return Usage(name, "add ID");
  if (StoredContact(id) != nullptr) {
    return ErrorReport(name, Who(id) + " is already your contact");
  }
  if (requests_sent_.count(id) != 0) {
    // The server does not pass a repeated request on.
    return ErrorReport(name, "your contact request to " + std::to_string(id) +
                                 " is still pending: the answer comes when they give it");
  }
  if (!client_->AddContact(id)) return ErrorReport(name, "the library refused the request");
  requests_sent_.insert(id);
  return ResultReport(name, Json{{"user", id}},
                      "contact request sent to " + std::to_string(id) + "; waiting for the answer");
}

Report Host::Answer(const std::string& name, Args& args) {
  const bool accept = name == "accept";
  uint32_t id = 0;
  const std::optional<std::string> word = args.Word();
  if (!word || !args.AtEnd()) return Usage(name, accept ? "accept ID" : "refuse ID");
  if (const auto parsed = ParseUserId(*word)) {
    id = *parsed;
  } else {
    // A requester by the name their request carried.
    for (const auto& [from, requester] : request_names_) {
      if (requester == *word) id = from;
    }
    if (id == 0) return Usage(name, accept ? "accept ID" : "refuse ID");
  }
  if (contact_requests_.count(id) == 0) {
    return ErrorReport(name, "no contact request from " + std::to_string(id) + " is waiting");
  }
  if (!client_->AnswerContactRequest(id, accept)) {
    return ErrorReport(name, "the library refused the answer");
  }
  contact_requests_.erase(id);
  request_names_.erase(id);
  return ResultReport(name, Json{{"user", id}, {"accepted", accept}},
                      accept ? "accepted the contact request of " + std::to_string(id)
                             : "refused the contact request of " + std::to_string(id));
}

Report Host::Remark(const std::string& name, Args& args) {
  uint32_t id;
  Report error;
  if (FindContact(name, args, &id, &error) == nullptr) return error;
  const std::string text = args.Text();
  std::string why;
  const auto gbk = ToGbk(text, kMaxFieldText, "the remark", &why);
  if (!gbk) return ErrorReport(name, why);
  if (!client_->SetContactRemark(id, gbk->c_str())) {
    return ErrorReport(name, "the library refused the remark");
  }
  return ResultReport(name, Json{{"user", id}, {"remark", text}},
                      text.empty() ? "remark on " + Who(id) + " cleared"
                                   : "remark on " + Who(id) + " set to \"" + text + "\"");
}

Report Host::Delete(const std::string& name, Args& args) {
  uint32_t id;
  Report error;
  if (FindContact(name, args, &id, &error) == nullptr) return error;
  if (!args.AtEnd()) return Usage(name, "delete ID");
  const std::string who = Who(id);
  if (!client_->DeleteContact(id)) return ErrorReport(name, "the library refused the request");
  known_contacts_.erase(id);
  presence_.erase(id);
  return ResultReport(name, Json{{"user", id}}, who + " removed from your contacts");
}

Report Host::GroupAdd(const std::string& name, Args& args) {
  const std::string text = args.Text();
  if (text.empty()) return Usage(name, "group add NAME");
  std::string why;
  const auto gbk = ToGbk(text, kMaxFieldText, "the group name", &why);
  if (!gbk) return ErrorReport(name, why);
  if (!client_->CreateSubGroup(gbk->c_str())) {
    return ErrorReport(name, "a group named \"" + text + "\" exists already");
  }
  return ResultReport(name, Json{{"name", text}},
                      "asked the server to create the group \"" + text + "\"");
}

Report Host::GroupRename(const std::string& name, Args& args) {
  const std::optional<std::string> which = args.Word();
  const std::string text = args.Text();
  if (!which || text.empty()) return Usage(name, "group rename GROUP NAME");
  const std::optional<SubGroupInfo> group = FindGroup(*which);
  if (!group) return ErrorReport(name, "no group \"" + *which + "\"");
  const std::string old_name = GbkToUtf8(FieldText(group->name));
  if (IsBuiltInGroup(group->groupId)) {
    return ErrorReport(name, "\"" + old_name + "\" is a built-in group and keeps its name");
  }
  std::string why;
  const auto gbk = ToGbk(text, kMaxFieldText, "the group name", &why);
  if (!gbk) return ErrorReport(name, why);
  if (!client_->ChangeSubGroupName(group->groupId, gbk->c_str())) {
    return ErrorReport(name, "a group named \"" + text + "\" exists already");
  }
  return ResultReport(name, Json{{"group", group->groupId}, {"name", text}},
                      "group " + std::to_string(group->groupId) + " \"" + old_name +
                          "\" renamed to \"" + text + "\"");
}

Report Host::GroupDelete(const std::string& name, Args& args) {
  const std::string which = args.Text();
  if (which.empty()) return Usage(name, "group delete GROUP");
  const std::optional<SubGroupInfo> group = FindGroup(which);
  if (!group) return ErrorReport(name, "no group \"" + which + "\"");
  const std::string group_name = GbkToUtf8(FieldText(group->name));
  if (IsBuiltInGroup(group->groupId)) {
    return ErrorReport(name, "\"" + group_name + "\" is a built-in group and cannot be deleted");
  }
  if (!client_->DeleteSubGroup(group->groupId)) {
    return ErrorReport(name, "the group \"" + group_name +
                                 "\" still holds contacts: move them to another group first");
  }
  return ResultReport(
      name, Json{{"group", group->groupId}, {"name", group_name}},
      "group " + std::to_string(group->groupId) + " \"" + group_name + "\" deleted");
}

Report Host::Move(const std::string& name, Args& args) {
  uint32_t id;
  Report error;
  if (FindContact(name, args, &id, &error) == nullptr) return error;
  const std::string which = args.Text();
  if (which.empty()) return Usage(name, "move ID GROUP");
  const std::optional<SubGroupInfo> group = FindGroup(which);
  if (!group) return ErrorReport(name, "no group \"" + which + "\"");
  // The server keeps contacts in the friends group or a group of one's own.
  if (IsBuiltInGroup(group->groupId) && group->groupId != kVexaGroupFriends) {
    return ErrorReport(
        name, "contacts cannot be moved into \"" + GbkToUtf8(FieldText(group->name)) + "\"");
  }
  if (!client_->MoveContactToSubGroup(id, group->groupId)) {
    return ErrorReport(name, "the library refused the move");
  }
  const std::string group_name = GbkToUtf8(FieldText(group->name));
  return ResultReport(name,
                      Json{{"user", id}, {"group", group->groupId}, {"group_name", group_name}},
                      Who(id) + " moved to " + group_name);
}

Report Host::Say(const std::string& name, Args& args) {
  uint32_t id;
  Report error;
  if (FindContact(name, args, &id, &error) == nullptr) return error;
  const std::string text = DecodeEscapes(args.Rest());
  if (text.empty()) return Usage(name, "say ID TEXT");
  std::string why;
  const auto gbk = ToGbk(text, kMaxChatText, "the message", &why);
  if (!gbk) return ErrorReport(name, why);
  const std::string block = wire::EncodeChat({VexaSenderKind::User, settings_.user_id, id}, *gbk);
  if (!client_->SendChatMessage(reinterpret_cast<const ChatMessage*>(block.data()),
                                static_cast<uint32_t>(block.size()))) {
    return ErrorReport(name, "the library refused the message");
  }
  // Later notices about the message (queued, refused) name this id.
  const uint64_t say_id = next_say_id_++;
  unnamed_says_[id].push_back(say_id);
  return ResultReport(
      name, Json{{"id", say_id}, {"to", id}, {"message", text}},
      "#" + std::to_string(say_id) + " to " + Who(id) + ": " + Indented(TerminalSafe(text), 4));
}

std::optional<uint32_t> Host::HistoryPeer(const std::string& name, const std::string& word,
                                          const char* usage, Report* error) const {
  if (const auto parsed = ParseUserId(word)) return parsed;  // also a former contact's
  if (word.find_first_not_of("0123456789") == std::string::npos) {
    *error = Usage(name, usage);
    return std::nullopt;
  }
  std::string why;
  const auto found = ContactId(word, &why);
  if (!found) *error = ErrorReport(name, why);
  return found;
}

bool Host::ReadHistoryOf(const std::string& name, uint32_t id, std::string* path,
                         std::vector<HistoryEntry>* entries, Report* error) const {
  // The path lives in a buffer the next call overwrites: copy it at once.
  const char* shared = store_->GetChatLogPath(id);
  if (shared == nullptr) {
    *error = ErrorReport(name, "no history with " + Who(id) + " yet");
    return false;
  }
  *path = shared;
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    *error = ErrorReport(name, "cannot read the history file " + *path);
    return false;
  }
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  *entries = ReadHistory(html).entries;
  return true;
}

Report Host::History(const std::string& name, Args& args) {
  constexpr const char* kUsage = "history ID [N|all]";
  const std::optional<std::string> word = args.Word();
  const std::optional<std::string> count_word = args.Word();
  if (!word || !args.AtEnd()) return Usage(name, kUsage);
  Report error;
  const std::optional<uint32_t> peer = HistoryPeer(name, *word, kUsage, &error);
  if (!peer) return error;
  const uint32_t id = *peer;
  size_t wanted = kHistoryDefault;
  if (count_word) {
    const auto n = ParseU32(*count_word);
    if (*count_word == "all") {
      wanted = SIZE_MAX;
    } else if (n && *n > 0) {
      wanted = *n;
    } else {
      return Usage(name, kUsage);
    }
  }
  std::string path;
  std::vector<HistoryEntry> all;
  if (!ReadHistoryOf(name, id, &path, &all, &error)) return error;
  Json entries = Json::array();
  std::string text = "history with " + Who(id) + ": " + path;
  const size_t skipped = all.size() > wanted ? all.size() - wanted : 0;
  if (skipped != 0) {
    text += "\n  (the last " + std::to_string(all.size() - skipped) + " of " +
            std::to_string(all.size()) + "; history " + std::to_string(id) +
            " all shows every one)";
  }
  for (size_t i = skipped; i < all.size(); ++i) {
    const HistoryEntry& entry = all[i];
    const std::string who = GbkToUtf8(entry.name);
    const std::string time = GbkToUtf8(entry.time);
    const std::string message = GbkToUtf8(entry.text);
    entries.push_back(Json{{"name", who}, {"time", time}, {"message", message}});
    text += "\n  [" + time + "] " + who + ": " + Indented(TerminalSafe(message), 6);
  }
  if (entries.empty()) text += "\n  (no messages)";
  return ResultReport(
      name,
      Json{{"user", id}, {"path", path}, {"total", all.size()}, {"entries", std::move(entries)}},
      text);
}

Report Host::Page(const std::string& name, Args& args) {
  constexpr const char* kUsage = "page ID [FILE]";
  const std::optional<std::string> word = args.Word();
  const std::string file = args.Text();
  if (!word) return Usage(name, kUsage);
  Report error;
  const std::optional<uint32_t> peer = HistoryPeer(name, *word, kUsage, &error);
  if (!peer) return error;
  const uint32_t id = *peer;
  std::string history_path;
  std::vector<HistoryEntry> entries;
  if (!ReadHistoryOf(name, id, &history_path, &entries, &error)) return error;

  // The peer as the user knows them: the remark and the name beside the id.
  const UserInfo* contact = StoredContact(id);
  std::string label = std::to_string(id);
  if (contact != nullptr) {
    UserInfo copy;
    std::memcpy(&copy, contact, sizeof(copy));
    label = Labelled(id, ContactLabel(copy));
  }
  const std::string page = text::HistoryPage(label, entries);

  // A FILE given is read from where vexa was started (vexa itself works in
  // the data directory); without one the page goes beside the data.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target;
  if (file.empty()) {
    target = fs::current_path(ec) / "pages" /
             (std::to_string(settings_.user_id) + "-" + std::to_string(id) + ".html");
  } else {
    target = text::PathFromUtf8(file);
    if (target.is_relative() && !settings_.start_dir.empty()) {
      target = text::PathFromUtf8(settings_.start_dir) / target;
    }
  }
  target = fs::absolute(target, ec).lexically_normal();
  if (file.empty()) fs::create_directories(target.parent_path(), ec);
  // Written beside the target and renamed over it, so a browser showing the
  // page never reads half of it.
  fs::path temporary = target;
  temporary += ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << page;
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      return ErrorReport(name, "cannot write " + text::PathToUtf8(temporary));
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return ErrorReport(name, "cannot write " + text::PathToUtf8(target));
  }
  // Shown as `history` shows its file: the path as it is (a Windows path
  // keeps its single backslashes).
  const std::string shown = text::PathToUtf8(target);
  return ResultReport(
      name,
      Json{{"user", id}, {"path", shown}, {"history", history_path}, {"total", entries.size()}},
      "the history with " + Who(id) + " (" + Plural(entries.size(), "message", "messages") +
          ") as a page: " + shown);
}

Report Host::PlaymateAdd(const std::string& name, Args& args) {
  uint32_t id = 0;
  const bool have_id = args.UserId(&id);
  const std::optional<std::string> mate = args.Word();
  const std::string note = args.Text();
  if (!have_id || !mate) return Usage(name, "playmate add ID NAME [NOTE]");
  std::string why;
  const auto gbk_name = ToGbk(*mate, kMaxFieldText, "the playmate's name", &why);
  if (!gbk_name) return ErrorReport(name, why);
  const auto gbk_note = ToGbk(note, kMaxPlaymateNote, "the note", &why);
  if (!gbk_note) return ErrorReport(name, why);
  client_->AddRecentPlaymate(id, gbk_name->c_str(), gbk_note->c_str(), 0);
  return ResultReport(name, Json{{"user", id}, {"name", *mate}, {"note", note}},
                      Labelled(id, *mate) + " added to your recent playmates");
}

Report Host::PlaymateRemove(const std::string& name, Args& args) {
  uint32_t id = 0;
  const bool have_id = args.UserId(&id);
  if (!have_id || !args.AtEnd()) return Usage(name, "playmate remove ID");
  if (store_->FindGameMate(id) == nullptr) {
    return ErrorReport(name, std::to_string(id) + " is not among your recent playmates");
  }
  client_->RemoveRecentPlaymate(id);
  return ResultReport(name, Json{{"user", id}},
                      std::to_string(id) + " removed from your recent playmates");
}

Report Host::Relay(const std::string& name, Args& args) {
  uint32_t id;
  Report error;
  if (FindContact(name, args, &id, &error) == nullptr) return error;
  const std::string text = args.Rest();
  std::string why;
  const auto gbk = ToGbk(text, kMaxRelayText, "the relay text", &why);
  if (!gbk) return ErrorReport(name, why);
  // The block names its recipient in its first four bytes.
  RelayBlock block;
  std::memset(&block, 0, sizeof(block));
  std::memcpy(block.bytes, &id, 4);
  std::memcpy(block.bytes + 4, gbk->data(), gbk->size());
  if (!client_->SendRelayData(block)) return ErrorReport(name, "the library refused the block");
  return ResultReport(name, Json{{"to", id}, {"message", text}},
                      "relay data sent to " + Who(id) + ": " + text);
}

Report Host::RelayValue(const std::string& name, Args& args) {
  const std::optional<std::string> word = args.Word();
  uint32_t value = 0;
  if (const auto parsed = word ? ParseU32(*word) : std::nullopt) {
    value = *parsed;
  } else {
    return Usage(name, "relay value N");
  }
  if (!args.AtEnd()) return Usage(name, "relay value N");
  if (!client_->SendRelayValue(value)) return ErrorReport(name, "the library refused the value");
  return ResultReport(name, Json{{"value", value}},
                      "relay value " + std::to_string(value) + " sent");
}

Report Host::Refresh(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "refresh");
  if (!client_->RequestAccountData()) return ErrorReport(name, "the library refused the request");
  fetching_ = true;
  return ResultReport(name, Json::object(), "asked the server for the whole account data");
}

Report Host::Reconnect(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "reconnect");
  if (link_ == Link::kConnected || link_ == Link::kConnecting) {
    return ErrorReport(name,
                       link_ == Link::kConnected ? "connected already" : "connecting already");
  }
  StartReconnect();
  return ResultReport(name, Json::object(), "reconnecting now");
}

Report Host::Offline(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "offline");
  if (link_ != Link::kWaiting) {
    return ErrorReport(
        name, link_ == Link::kConnected ? "connected: quit to leave" : "not waiting to reconnect");
  }
  reconnect_at_.reset();
  link_ = Link::kLost;
  return ResultReport(name, Json::object(),
                      "staying offline; reconnect connects again when you want");
}

Completion Host::Complete(const std::string& before) const {
  // The words before the cursor; the last is the one being completed (empty
  // after a space).
  std::vector<std::string> words;
  size_t last_start = 0;
  {
    size_t i = 0;
    while (i < before.size()) {
      while (i < before.size() && before[i] == ' ') ++i;
      if (i >= before.size()) break;
      const size_t start = i;
      if (before[i] == '"') {
        const size_t close = before.find('"', i + 1);
        i = close == std::string::npos ? before.size() : close + 1;
      } else {
        while (i < before.size() && before[i] != ' ') ++i;
      }
      words.push_back(before.substr(start, i - start));
      last_start = start;
    }
    if (before.empty() || before.back() == ' ') {
      words.emplace_back();
      last_start = before.size();
    }
  }
  Completion out;
  out.word_start = last_start;
  const std::string& typed = words.back();
  const auto starts = [&](const std::string& candidate) {
    return candidate.compare(0, typed.size(), typed) == 0;
  };
  const auto add = [&](const std::string& candidate) {
    if (!candidate.empty() && starts(candidate) &&
        std::find(out.candidates.begin(), out.candidates.end(), candidate) ==
            out.candidates.end()) {
      out.candidates.push_back(candidate);
    }
  };
  const size_t position = words.size() - 1;
  std::string command = position >= 1 ? words[0] : "";
  if (position == 0) {
    for (const CommandSpec& spec : Commands()) {
      const std::string name = spec.name;
      add(name.substr(0, name.find(' ')));
    }
    return out;
  }
  if (command == "group" || command == "playmate" || command == "relay") {
    if (position == 1) {
      for (const CommandSpec& spec : Commands()) {
        const std::string name = spec.name;
        if (name.compare(0, command.size() + 1, command + " ") == 0) {
          add(name.substr(command.size() + 1));
        }
      }
      if (command == "relay") {
        // relay ID TEXT: the contacts too.
      } else {
        return out;
      }
    }
  }
  // What the word at this position names.
  enum { kNone, kContact, kRequest, kGroup } kind = kNone;
  const std::string sub = words.size() > 2 ? words[1] : "";
  if (position == 1 &&
      (command == "remark" || command == "delete" || command == "move" || command == "say" ||
       command == "history" || command == "page" || command == "relay")) {
    kind = kContact;
  } else if (position == 1 && (command == "accept" || command == "refuse")) {
    kind = kRequest;
  } else if ((position == 2 && command == "move") ||
             (position == 2 && command == "group" && (sub == "rename" || sub == "delete"))) {
    kind = kGroup;
  }
  // A name with a space is offered in quotes, as the commands read it.
  const auto word_for = [](const std::string& text) {
    return text.find(' ') == std::string::npos ? text : "\"" + text + "\"";
  };
  if (kind == kContact) {
    for (const UserInfo& c : Account().contacts) {
      const std::string id = std::to_string(c.record.profile.userId);
      const std::string contact_name = ProfileName(c.record.profile);
      const std::string remark = GbkToUtf8(FieldText(c.record.remark));
      if (starts(id)) add(id);
      if (!contact_name.empty() && starts(word_for(contact_name))) add(word_for(contact_name));
      if (!remark.empty() && starts(word_for(remark))) add(word_for(remark));
    }
  } else if (kind == kRequest) {
    for (uint32_t from : contact_requests_) add(std::to_string(from));
  } else if (kind == kGroup) {
    for (const SubGroupInfo& g : ReadAccount(store_).groups) {
      add(word_for(GbkToUtf8(FieldText(g.name))));
    }
  }
  return out;
}

Report Host::Help(const std::string& name, Args&) {
  Json list = Json::array();
  std::string text = "commands:";
  for (const CommandSpec& spec : Commands()) {
    list.push_back(Json{{"usage", spec.usage}, {"help", spec.help}});
    std::string usage = spec.usage;
    usage.resize(usage.size() < 28 ? 28 : usage.size(), ' ');
    text += "\n  " + usage + " " + spec.help;
  }
  text +=
      "\nID: a user id, or a contact's name or remark; a word in double quotes may hold "
      "spaces; Tab completes commands, contacts and groups.";
  return ResultReport(name, Json{{"commands", std::move(list)}}, text);
}

Report Host::Quit(const std::string& name, Args&) {
  Finish(0);
  return ResultReport(name, Json::object(), "bye");
}

}  // namespace vexa::cli
