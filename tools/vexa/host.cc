// The host's session: connecting, logging in, the account data, the login
// timer, and the routing of inbox items to events and commands.
#include "tools/vexa/host.h"

#include <cstring>
#include <type_traits>

#include "tools/text/gbk_text.h"
#include "tools/vexa/local_files.h"
#include "tools/vexa/password.h"

namespace vexa::cli {

using text::FieldText;
using text::GbkToUtf8;

namespace {

// The last field of the login block: which client this is.
constexpr uint32_t kClientVersion = 1;

// The login block: u32 user id, a 64-byte NUL-terminated password, u32 client
// version.
LoginData MakeLogin(uint32_t user_id, const std::string& password) {
  LoginData login;
  std::memset(&login, 0, sizeof(login));
  std::memcpy(login.bytes, &user_id, 4);
  std::memcpy(login.bytes + 4, password.data(), password.size() < 63 ? password.size() : 63);
  std::memcpy(login.bytes + 68, &kClientVersion, 4);
  return login;
}

Json VersionJson(const VersionInfo& v) {
  Json j;
  j["data_version"] = v.dataVersion;
  j["server_value1"] = v.serverValue1;
  j["server_value2"] = v.serverValue2;
  return j;
}

}  // namespace

Host::Host(IVexaClient* client, HostSettings settings, Output* output)
    : client_(client),
      store_(client->GetLogicManager()),
      settings_(std::move(settings)),
      output_(output) {}

Host::~Host() {
  WipeSecret(&settings_.password);
}

bool Host::Start() {
  Json fields;
  fields["server"] = settings_.server_text;
  Emit(EventReport("connecting", fields, "connecting to " + settings_.server_text + " ..."));
  if (!client_->Connect(settings_.address, settings_.port)) {
    Emit(EventReport("connection", Json{{"state", "failed"}},
                     "the library has no transport socket; cannot connect"));
    Finish(1);
    return false;
  }
  return true;
}

void Host::Finish(int code) {
  finished_ = true;
  exit_code_ = code;
}

void Host::Handle(InboxItem item) {
  if (finished_) return;
  if (auto* event = std::get_if<Event>(&item)) {
    OnEvent(*event);
  } else if (auto* line = std::get_if<InputLine>(&item)) {
    const std::string text = line->text;
    if (text.find_first_not_of(" \t") == std::string::npos) return;
    Emit(RunCommand(text));
  } else {
    // End of input works as quit.
    Finish(0);
  }
}

void Host::OnEvent(const Event& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConnectStateEvent>) OnConnectState(e);
        if constexpr (std::is_same_v<T, UserDataReadyEvent>) OnUserDataReady(e);
        if constexpr (std::is_same_v<T, ChatMessageEvent>) OnChatMessage(e);
        if constexpr (std::is_same_v<T, ChatEventEvent>) OnChatEvent(e);
        if constexpr (std::is_same_v<T, ContactRequestEvent>) OnContactRequest(e);
        if constexpr (std::is_same_v<T, RelayValueEvent>) OnRelayValue(e);
        if constexpr (std::is_same_v<T, RelayDataEvent>) OnRelayData(e);
        if constexpr (std::is_same_v<T, ContactAnswerEvent>) OnContactAnswer(e);
        if constexpr (std::is_same_v<T, ContactUpdatedEvent>) OnContactUpdated(e);
        if constexpr (std::is_same_v<T, ContactRemovedEvent>) OnContactRemoved(e);
        if constexpr (std::is_same_v<T, SubGroupAddedEvent>) OnSubGroupAdded(e);
      },
      event);
}

void Host::SendLogin() {
  complete_before_login_ = CompleteAccountDirs();
  const bool sent = client_->Login(MakeLogin(settings_.user_id, settings_.password));
  WipeSecret(&settings_.password);
  if (!sent) {
    Emit(EventReport("login", Json{{"ok", false}}, "the library refused to send the login"));
    Finish(1);
    return;
  }
  login_sent_ = true;
  fetching_ = true;
  deadline_ = Clock::now() + kLoginTimeout;
  Emit(EventReport("login", Json{{"user", settings_.user_id}},
                   "logging in as " + std::to_string(settings_.user_id) + " ..."));
}

void Host::OnConnectState(const ConnectStateEvent& e) {
  if (e.state == 2) {
    if (link_ != Link::kConnecting) return;  // one connection per run
    link_ = Link::kConnected;
    Emit(EventReport("connection", Json{{"state", "connected"}},
                     "connected to " + settings_.server_text));
    SendLogin();
    return;
  }
  if (link_ == Link::kConnecting) {
    link_ = Link::kFailed;
    Emit(EventReport(
        "connection", Json{{"state", "failed"}},
        "cannot connect to " + settings_.server_text + " (refused, unreachable or no answer)"));
    Finish(1);
    return;
  }
  if (link_ != Link::kConnected) return;
  link_ = Link::kLost;
  deadline_.reset();
  if (!account_open_) {
    // The server answers a refused login with its reply and closes the
    // connection; the library passes a refusal on to no callback, but the
    // reference server says why in a chat notice before the reply.
    Emit(EventReport("connection", Json{{"state", "lost"}}, "the server closed the connection"));
    Json fields{{"ok", false}, {"reason", "refused"}};
    std::string text =
        "login refused: unknown user or wrong password, or too many failed attempts (wait a "
        "minute before trying again)";
    if (const LoginRefusal* refusal = FindLoginRefusal(login_refusal_)) {
      fields["refusal"] = refusal->name;
      fields["code"] = 100 + login_refusal_;
      text = std::string("login refused: ") + refusal->words;
    }
    Emit(EventReport("login", std::move(fields), text));
    Finish(1);
    return;
  }
  fetching_ = false;
  Emit(EventReport("connection", Json{{"state", "lost"}},
                   "connection to the server lost; your contacts and history stay readable "
                   "here (quit to leave)"));
}

void Host::OnUserDataReady(const UserDataReadyEvent& e) {
  const bool first = !account_open_;
  account_open_ = true;
  fetching_ = false;
  deadline_.reset();
  const char* user_dir = store_->GetUserDir();
  const bool local =
      first && user_dir != nullptr && complete_before_login_.count(DirName(user_dir)) != 0;

  const AccountView view = ReadAccount(store_);
  known_contacts_.clear();
  Json contacts = Json::array();
  Json groups = Json::array();
  Json playmates = Json::array();
  std::string text;
  const std::string me = ProfileName(view.me);
  if (first) {
    text = "logged in as " + Labelled(settings_.user_id, me) + "; ";
  }
  text += local ? "account data opened from this machine's files (nothing asked of the server)"
                : "account data fetched from the server";
  text += ", data version " + std::to_string(e.version.dataVersion);
  if (view.contacts.empty()) {
    text += "\nno contacts yet";
  } else {
    text += "\n" + std::to_string(view.contacts.size()) +
            (view.contacts.size() == 1 ? " contact:" : " contacts:");
  }
  for (const UserInfo& c : view.contacts) {
    known_contacts_.insert(c.record.profile.userId);
    const std::string group = GroupName(view.groups, c.record.groupId);
    contacts.push_back(ContactJson(c, group, presence_));
    text += "\n  " + ContactLine(c, group, presence_);
  }
  text += "\ngroups:";
  for (size_t i = 0; i < view.groups.size(); ++i) {
    groups.push_back(GroupJson(view.groups[i], view.contacts));
    text += (i == 0 ? " " : ", ") + GbkToUtf8(FieldText(view.groups[i].name));
  }
  if (!view.playmates.empty()) text += "\nrecent playmates:";
  for (const GameMate& m : view.playmates) {
    playmates.push_back(PlaymateJson(m));
    text += "\n  " + PlaymateLine(m);
  }

  Json fields;
  fields["source"] = local ? "local" : "server";
  fields["user"] = Json{{"id", settings_.user_id}, {"name", me}};
  fields["version"] = VersionJson(e.version);
  fields["contacts"] = std::move(contacts);
  fields["groups"] = std::move(groups);
  fields["playmates"] = std::move(playmates);
  fields["data_dir"] = user_dir ? user_dir : "";
  Emit(EventReport("ready", std::move(fields), std::move(text)));
}

void Host::CheckDeadline(Clock::time_point now) {
  if (!deadline_ || now < *deadline_) return;
  deadline_.reset();
  if (!account_open_) {
    Emit(EventReport("login", Json{{"ok", false}, {"reason", "timeout"}},
                     "no answer to the login within " + std::to_string(kLoginTimeout.count()) +
                         " seconds; giving up"));
    Finish(1);
  }
}

std::string Host::Prompt() const {
  return std::to_string(settings_.user_id) + (link_ == Link::kConnected ? "> " : " (offline)> ");
}

std::string Host::ContactName(uint32_t id) const {
  const UserInfo* found = store_->FindUserInfo(id);
  if (found == nullptr) return std::string();
  UserInfo copy;
  std::memcpy(&copy, found, sizeof(copy));
  return ProfileName(copy.record.profile);
}

}  // namespace vexa::cli
