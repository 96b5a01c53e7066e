// The host's session: connecting, logging in, the account data, the login
// timer, reconnecting after a lost connection, and the routing of inbox items
// to events and commands.
#include "tools/vexa/host.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "port/secure_wipe.h"
#include "sockhub/failure.h"
#include "tools/secret/secret_input.h"
#include "tools/text/gbk_text.h"
#include "tools/vexa/local_files.h"
#include "tools/vexa/password.h"
#include "wire/login_block.h"

namespace vexa::cli {

using text::FieldText;
using text::GbkToUtf8;

namespace {

Json VersionJson(const VersionInfo& v) {
  Json j;
  j["data_version"] = v.dataVersion;
  j["server_value1"] = v.serverValue1;
  j["server_value2"] = v.serverValue2;
  return j;
}

// Whether a line is UTF-8 (no overlong forms, no surrogates); the offset of
// the first byte that is not, otherwise.
std::optional<size_t> FirstNonUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::nullopt;
}

}  // namespace

const char* TransportFailureName(uint32_t reason) {
  switch (reason) {
    case kSockhubRefused:
      return "refused";
    case kSockhubUnreachable:
      return "unreachable";
    case kSockhubTimedOut:
      return "timed_out";
    case kSockhubUntrusted:
      return "untrusted";
    case kSockhubExpired:
      return "expired";
    case kSockhubNameMismatch:
      return "name_mismatch";
    case kSockhubServerSpeaksTls:
      return "server_tls";
    case kSockhubServerSpeaksPlain:
      return "server_plain";
    case kSockhubSettingsUnusable:
      return "settings";
    case kSockhubTlsFailed:
      return "tls_failed";
    case kSockhubClosedByServer:
      return "closed";
    case kSockhubConnectionLost:
      return "lost";
    default:
      return "other";
  }
}

Host::Host(IVexaClient* client, HostSettings settings, Output* output)
    : client_(client),
      store_(client->GetLogicManager()),
      settings_(std::move(settings)),
      output_(output),
      login_(wire::EncodeLogin(settings_.user_id, settings_.password)) {
  secret::Wipe(&settings_.password);
}

Host::~Host() {
  secret::Wipe(&settings_.password);
  port::SecureWipe(&login_, sizeof(login_));
}

std::optional<TransportFailure> Host::LastTransportFailure() const {
  if (!settings_.transport_failure) return std::nullopt;
  std::optional<TransportFailure> failure = settings_.transport_failure();
  if (failure && failure->reason == kSockhubNoFailure) return std::nullopt;
  return failure;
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
    if (const auto bad = FirstNonUtf8(text)) {
      Emit(ErrorReport("", "the line is not UTF-8 text (byte " + std::to_string(*bad + 1) +
                               " is not); nothing was run"));
      return;
    }
    // Before the account is ready, and while its data is fetched again (after
    // a reconnect, after the account changed, or a refresh), commands that need it wait
    // for it; the ones that need nothing (help, quit) run at once.
    const bool logging_in = !session_ready_ && !account_open_ && link_ != Link::kFailed;
    const bool refetching = account_open_ && fetching_ && link_ == Link::kConnected;
    if ((logging_in || refetching) && RefusalOf(text)) {
      held_lines_.push_back(text);
      return;
    }
    Emit(RunCommand(text));
  } else {
    // End of input works as quit.
    Emit(EventReport("end_of_input", Json::object(), "bye"));
    Finish(0);
  }
}

void Host::RunHeldLines() {
  while (!held_lines_.empty() && !finished_) {
    const std::string line = std::move(held_lines_.front());
    held_lines_.pop_front();
    Emit(RunCommand(line));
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
  login_refusal_ = 0;
  session_end_ = 0;
  const bool sent = client_->Login(login_);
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
  if (e.state == VexaConnectState::Connected) {
    if (link_ != Link::kConnecting) return;  // one connection per attempt
    link_ = Link::kConnected;
    Emit(EventReport("connection", Json{{"state", "connected"}},
                     "connected to " + settings_.server_text));
    SendLogin();
    return;
  }
  if (link_ == Link::kConnecting) {
    const std::optional<TransportFailure> failure = LastTransportFailure();
    Json fields{{"state", "failed"}};
    std::string text = "cannot connect to " + settings_.server_text;
    if (failure) {
      fields["reason"] = TransportFailureName(failure->reason);
      text += ": " + failure->text;
    } else {
      text += " (refused, unreachable or no answer)";
    }
    if (account_open_) {
      // A reconnect that failed: the next one waits longer.
      ScheduleReconnect(text, std::move(fields));
      return;
    }
    link_ = Link::kFailed;
    Emit(EventReport("connection", std::move(fields), text));
    Finish(1);
    return;
  }
  if (link_ != Link::kConnected) return;
  OnLost();
}

void Host::OnLost() {
  link_ = Link::kLost;
  deadline_.reset();
  fetching_ = false;
  if (account_open_) {
    // Lines held during a refetch: the data they waited for is not coming.
    for (const std::string& line : held_lines_) {
      Emit(ErrorReport(line.substr(0, line.find(' ')),
                       "not run: the connection to the server was lost"));
    }
    held_lines_.clear();
  }
  // Nobody is known to be online while we are not.
  presence_.clear();
  const std::optional<TransportFailure> failure = LastTransportFailure();
  const bool was_ready = session_ready_;
  session_ready_ = false;
  if (!was_ready) {
    // The server answers a refused login with its reply and closes the
    // connection; the library passes a refusal on to no callback, but the
    // reference server says why in a chat notice before the reply.
    Json lost{{"state", "lost"}};
    std::string lost_text = "the server closed the connection";
    if (failure) {
      lost["reason"] = TransportFailureName(failure->reason);
      lost_text += ": " + failure->text;
    }
    Emit(EventReport("connection", std::move(lost), lost_text));
    const LoginRefusal* refusal = FindLoginRefusal(login_refusal_);
    if (refusal == nullptr && failure && failure->reason == kSockhubServerSpeaksTls) {
      // Not a refusal: the server never read a login.
      if (account_open_) {
        ScheduleReconnect(lost_text, Json{{"state", "failed"}});
        return;
      }
      link_ = Link::kFailed;
      Emit(EventReport("login", Json{{"ok", false}, {"reason", "server_tls"}},
                       "no login was sent: " + failure->text));
      Finish(1);
      return;
    }
    Json fields{{"ok", false}, {"reason", "refused"}};
    std::string text =
        "login refused: unknown user or wrong password, or too many failed attempts (wait a "
        "minute before trying again)";
    if (refusal != nullptr) {
      fields["refusal"] = refusal->name;
      fields["code"] = uint32_t{VexaChatEvent::LoginRefused} + login_refusal_;
      text = std::string("login refused: ") + refusal->words;
    }
    if (account_open_) {
      // Logging in again after a reconnect: a refusal now (a changed
      // password, a locked account) is not retried.
      text += "; not reconnecting (quit to leave)";
      Emit(EventReport("login", std::move(fields), text));
      for (const std::string& line : held_lines_) {
        Emit(ErrorReport(line.substr(0, line.find(' ')), "not run: the login failed"));
      }
      held_lines_.clear();
      return;
    }
    for (const std::string& line : held_lines_) {
      Emit(ErrorReport(line.substr(0, line.find(' ')), "not run: the login failed"));
    }
    held_lines_.clear();
    Emit(EventReport("login", std::move(fields), text));
    Finish(1);
    return;
  }
  if (const LoginRefusal* end = FindSessionEnd(session_end_)) {
    Emit(EventReport(
        "connection", Json{{"state", "lost"}, {"reason", end->name}, {"code", session_end_}},
        std::string("the server closed this session: ") + end->words +
            "; not reconnecting (your contacts and history stay readable here; quit to leave)"));
    return;
  }
  Json fields{{"state", "lost"}};
  std::string text = "connection to the server lost";
  if (failure) {
    fields["reason"] = TransportFailureName(failure->reason);
    text += " (" + failure->text + ")";
  }
  text += "; your contacts and history stay readable here";
  if (!settings_.reconnect) {
    Emit(EventReport("connection", std::move(fields), text + " (quit to leave)"));
    return;
  }
  reconnect_attempts_ = 0;
  ScheduleReconnect(text, std::move(fields));
}

void Host::ScheduleReconnect(std::string why, Json fields) {
  const int doubling = std::min(reconnect_attempts_, 5);
  const auto delay =
      std::min<std::chrono::seconds>(std::chrono::seconds(1 << doubling), kMaxReconnectDelay);
  ++reconnect_attempts_;
  link_ = Link::kWaiting;
  reconnect_at_ = Clock::now() + delay;
  fields["reconnect_in"] = delay.count();
  Emit(EventReport("connection", std::move(fields),
                   why + "; reconnecting in " + std::to_string(delay.count()) +
                       " s (reconnect: now; offline: stay offline)"));
}

void Host::StartReconnect() {
  reconnect_at_.reset();
  link_ = Link::kConnecting;
  Emit(EventReport("connecting",
                   Json{{"server", settings_.server_text}, {"attempt", reconnect_attempts_}},
                   "reconnecting to " + settings_.server_text + " ..."));
  if (!client_->Connect(settings_.address, settings_.port)) {
    ScheduleReconnect("the library has no transport socket", Json{{"state", "failed"}});
  }
}

void Host::OnUserDataReady(const UserDataReadyEvent& e) {
  const bool first = !account_open_;
  // The first data of this connection: after the login, not after a refresh.
  const bool after_login = !session_ready_;
  account_open_ = true;
  session_ready_ = true;
  fetching_ = false;
  deadline_.reset();
  const char* user_dir = store_->GetUserDir();
  const auto local_files = user_dir != nullptr ? complete_before_login_.find(DirName(user_dir))
                                               : complete_before_login_.end();
  const bool local = after_login && local_files != complete_before_login_.end();
  // The server raises the account's data version at every change and does
  // not send the new one during a session, while the library writes its
  // version file only after a whole fetch: so after any change (made here or
  // on another machine) the versions differ, and the files, though complete,
  // may not hold the change. Then the data is fetched again.
  const bool changed = local && local_files->second != e.version.dataVersion;
  if (after_login) reconnect_attempts_ = 0;

  // Read afresh, after any removal the library was finishing.
  removed_.clear();
  const AccountView view = ReadAccount(store_);
  known_contacts_.clear();
  Json contacts = Json::array();
  Json groups = Json::array();
  Json playmates = Json::array();
  std::string text;
  const std::string me = ProfileName(view.me);
  if (first) {
    text = "logged in as " + Labelled(settings_.user_id, me) + "; ";
  } else if (after_login) {
    text = "logged in again; ";
  }
  if (!local) {
    text += "account data fetched from the server, data version " +
            std::to_string(e.version.dataVersion);
  } else if (changed) {
    text += "account data opened from this machine's files";
  } else {
    text +=
        "account data opened from this machine's files (nothing asked of the server), data "
        "version " +
        std::to_string(e.version.dataVersion);
  }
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
  // After a reconnect the files opened are this machine's: what changed while
  // it was away comes with a refresh.
  const bool refresh = changed || (local && !first);
  if (refresh && !changed) {
    text += "\nfetching the account data again, for what changed while disconnected";
  }
  if (first) text += "\ntype help for the commands";
  Emit(EventReport("ready", std::move(fields), std::move(text)));
  if (changed) {
    const std::string here = std::to_string(local_files->second);
    const std::string there = std::to_string(e.version.dataVersion);
    Emit(EventReport(
        "account_changed",
        Json{{"local_version", local_files->second}, {"server_version", e.version.dataVersion}},
        "the account changed since these files were fetched (data version " + here + " here, " +
            there + " on the server): fetching it again"));
  }
  if (refresh && client_->RequestAccountData()) fetching_ = true;
  if (!fetching_) RunHeldLines();
}

std::optional<Host::Clock::time_point> Host::deadline() const {
  if (deadline_ && reconnect_at_) return std::min(*deadline_, *reconnect_at_);
  return deadline_ ? deadline_ : reconnect_at_;
}

void Host::CheckDeadline(Clock::time_point now) {
  if (reconnect_at_ && now >= *reconnect_at_ && link_ == Link::kWaiting) StartReconnect();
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
  const char* state = link_ == Link::kConnected ? "> "
                      : link_ == Link::kWaiting || (link_ == Link::kConnecting && account_open_)
                          ? " (reconnecting)> "
                          : " (offline)> ";
  return std::to_string(settings_.user_id) + state;
}

std::string Host::ContactName(uint32_t id) const {
  const UserInfo* found = store_->FindUserInfo(id);
  if (found == nullptr) return std::string();
  UserInfo copy;
  std::memcpy(&copy, found, sizeof(copy));
  return ProfileName(copy.record.profile);
}

std::string Host::ContactLabel(const UserInfo& contact) const {
  const std::string name = ProfileName(contact.record.profile);
  const std::string remark = GbkToUtf8(FieldText(contact.record.remark));
  if (remark.empty() || remark == name) return name;
  return name.empty() ? remark : remark + " (" + name + ")";
}

}  // namespace vexa::cli
