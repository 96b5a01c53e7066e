// The commands a user types (or a script writes with --json): one table, one
// handler each. Every handler checks what it was given before it calls the
// library, so a mistake gets a sentence, never a request the server refuses.
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/text/gbk_text.h"
#include "tools/text/history_file.h"
#include "tools/vexa/host.h"
#include "tools/vexa/options.h"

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
// The transport carries at most 102400 bytes a message: the chat head, the
// text and its terminator.
constexpr size_t kMaxChatText = 102400 - kChatMessageHeadSize - 1;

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
      {"history", "history ID", "show the history file with user ID and its messages", kAccount,
       &Host::History},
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

const UserInfo* Host::FindContact(const std::string& command, Args& args, uint32_t* id,
                                  Report* error) const {
  const std::optional<std::string> word = args.Word();
  const std::optional<uint32_t> parsed = word ? ParseUserId(*word) : std::nullopt;
  if (!parsed) {
    *error =
        ErrorReport(command, (word ? "\"" + *word + "\" is not a user id" : "a user id is needed") +
                                 std::string(" (a number from 1 to 4294967295)"));
    return nullptr;
  }
  *id = *parsed;
  const UserInfo* found = store_->FindUserInfo(*parsed);
  if (found == nullptr) {
    *error = ErrorReport(command, std::to_string(*parsed) + " is not one of your contacts");
  }
  return found;
}

std::optional<SubGroupInfo> Host::FindGroup(const std::string& text) const {
  if (const auto id = ParseGroupId(text)) {
    const SubGroupInfo* found = store_->FindSubGroup(*id);
    if (found == nullptr) return BuiltInGroup(*id);
    SubGroupInfo copy;
    std::memcpy(&copy, found, sizeof(copy));
    return copy;
  }
  std::string gbk, error;
  if (!Utf8ToGbk(text, &gbk, &error)) return std::nullopt;
  for (const SubGroupInfo& g : ReadAccount(store_).groups) {
    if (FieldText(g.name) == gbk) return g;
  }
  for (const SubGroupInfo& g : BuiltInGroups()) {
    if (FieldText(g.name) == gbk) return g;
  }
  return std::nullopt;
}

Report Host::Contacts(const std::string& name, Args& args) {
  if (!args.AtEnd()) return Usage(name, "contacts");
  const AccountView view = ReadAccount(store_);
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
  const AccountView view = ReadAccount(store_);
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
  if (store_->FindUserInfo(id) != nullptr) {
    return ErrorReport(name, Who(id) + " is already your contact");
  }
  if (!client_->AddContact(id)) return ErrorReport(name, "the library refused the request");
  return ResultReport(name, Json{{"user", id}},
                      "contact request sent to " + std::to_string(id) + "; waiting for the answer");
}

Report Host::Answer(const std::string& name, Args& args) {
  const bool accept = name == "accept";
  uint32_t id = 0;
  const bool have_id = args.UserId(&id);
  if (!have_id || !args.AtEnd()) return Usage(name, accept ? "accept ID" : "refuse ID");
  if (contact_requests_.count(id) == 0) {
    return ErrorReport(name, "no contact request from " + std::to_string(id) + " is waiting");
  }
  if (!client_->AnswerContactRequest(id, accept)) {
    return ErrorReport(name, "the library refused the answer");
  }
  contact_requests_.erase(id);
  return ResultReport(name, Json{{"user", id}, {"accepted", accept}},
                      accept ? "accepted the contact request of " + std::to_string(id)
                             : "refused the contact request of " + std::to_string(id));
}

Report Host::Remark(const std::string& name, Args& args) {
  uint32_t id;
  Report error;
  if (FindContact(name, args, &id, &error) == nullptr) return error;
  const std::string text = args.Rest();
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
  const std::string text = args.Rest();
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
  const std::string text = args.Rest();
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
  const std::string which = args.Rest();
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
  const std::string which = args.Rest();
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
  std::string block(kChatMessageHeadSize, '\0');
  const uint32_t kind = 1;
  std::memcpy(&block[offsetof(ChatMessage, senderKind)], &kind, 4);
  std::memcpy(&block[offsetof(ChatMessage, senderId)], &settings_.user_id, 4);
  std::memcpy(&block[offsetof(ChatMessage, recipientId)], &id, 4);
  block += *gbk;
  block.push_back('\0');
  if (!client_->SendChatMessage(reinterpret_cast<const ChatMessage*>(block.data()),
                                static_cast<uint32_t>(block.size()))) {
    return ErrorReport(name, "the library refused the message");
  }
  return ResultReport(name, Json{{"to", id}, {"message", text}},
                      "to " + Who(id) + ": " + Indented(TerminalSafe(text), 4));
}

Report Host::History(const std::string& name, Args& args) {
  uint32_t id = 0;
  const bool have_id = args.UserId(&id);
  if (!have_id || !args.AtEnd()) return Usage(name, "history ID");
  // The path lives in a buffer the next call overwrites: copy it at once.
  const char* shared = store_->GetChatLogPath(id);
  if (shared == nullptr) return ErrorReport(name, "no history with " + Who(id) + " yet");
  const std::string path = shared;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrorReport(name, "cannot read the history file " + path);
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Json entries = Json::array();
  std::string text = "history with " + Who(id) + ": " + path;
  for (const HistoryEntry& entry : ReadHistory(html).entries) {
    const std::string who = GbkToUtf8(entry.name);
    const std::string time = GbkToUtf8(entry.time);
    const std::string message = GbkToUtf8(entry.text);
    entries.push_back(Json{{"name", who}, {"time", time}, {"message", message}});
    text += "\n  [" + time + "] " + who + ": " + Indented(TerminalSafe(message), 6);
  }
  if (entries.empty()) text += "\n  (no messages)";
  return ResultReport(name, Json{{"user", id}, {"path", path}, {"entries", std::move(entries)}},
                      text);
}

Report Host::PlaymateAdd(const std::string& name, Args& args) {
  uint32_t id = 0;
  const bool have_id = args.UserId(&id);
  const std::optional<std::string> mate = args.Word();
  const std::string note = args.Rest();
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

Report Host::Help(const std::string& name, Args&) {
  Json list = Json::array();
  std::string text = "commands:";
  for (const CommandSpec& spec : Commands()) {
    list.push_back(Json{{"usage", spec.usage}, {"help", spec.help}});
    std::string usage = spec.usage;
    usage.resize(usage.size() < 28 ? 28 : usage.size(), ' ');
    text += "\n  " + usage + " " + spec.help;
  }
  text += "\nIDs are user ids; a word in double quotes may hold spaces.";
  return ResultReport(name, Json{{"commands", std::move(list)}}, text);
}

Report Host::Quit(const std::string& name, Args&) {
  Finish(0);
  return ResultReport(name, Json::object(), "bye");
}

}  // namespace vexa::cli
