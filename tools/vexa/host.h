// The host's logic, on the main thread only: it connects and logs in, turns
// each library event into a report, and runs the user's commands against the
// library. Input and output are the console's business (console.h); this class
// never reads a terminal and never blocks.
#ifndef VEXA_TOOLS_VEXA_HOST_H_
#define VEXA_TOOLS_VEXA_HOST_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/text/history_file.h"
#include "tools/vexa/account_view.h"
#include "tools/vexa/console.h"
#include "tools/vexa/inbox.h"
#include "tools/vexa/report.h"
#include "vexa/vexa.h"

namespace vexa::cli {

// A reason the server gives for refusing a login (the status of its login
// reply, 1 to 4): its name in JSON and its words. nullptr for any other.
struct LoginRefusal {
  const char* name;
  const char* words;
};
const LoginRefusal* FindLoginRefusal(uint32_t status);

// Why the server closed a session that was open: the chat notice it sends
// right before the close (110 replaced by a newer login of the account, 111
// closed by the operator, 112 the account disabled). nullptr for another code.
const LoginRefusal* FindSessionEnd(uint32_t code);

// Why the transport's last connection failed, as sockhub/failure.h reports it.
struct TransportFailure {
  uint32_t reason = 0;  // a SockhubFailureReason
  std::string text;     // the transport's sentence
};
// The reason's name in JSON ("refused", "untrusted", "server_tls", ...).
const char* TransportFailureName(uint32_t reason);

// Where reports go: printed as JSON lines or as text.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Emit(const Report& report) = 0;
};

struct HostSettings {
  uint32_t address = 0;  // the server's IPv4 address, host order
  uint16_t port = 0;
  uint32_t user_id = 0;
  std::string password;     // made into the login block and wiped at once
  std::string server_text;  // HOST:PORT as given, for messages
  // The directory vexa was started in (UTF-8), before it moved to the data
  // directory: where a file named by a command is read from. Empty: the
  // current directory.
  std::string start_dir;
  // Asks the transport why its last connection failed; empty: no reason
  // to give (a transport without the report).
  std::function<std::optional<TransportFailure>()> transport_failure;
  // A lost connection is made again by itself (not after the server ended
  // the session on purpose).
  bool reconnect = true;
};

class Host {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the server may take to answer a login before vexa gives up.
  static constexpr std::chrono::seconds kLoginTimeout{30};
  // The waits before the attempts to reconnect: 1 s, doubled each time, at
  // most this.
  static constexpr std::chrono::seconds kMaxReconnectDelay{30};
  // What `history ID` shows without a count: the last this many messages.
  static constexpr size_t kHistoryDefault = 20;

  // client: initialised, with this process's sink. The output must outlive
  // the host.
  Host(IVexaClient* client, HostSettings settings, Output* output);
  ~Host();

  // Asks the transport to connect; false (reported, and finished) when the
  // library refuses.
  bool Start();

  void Handle(InboxItem item);
  // Called when the deadline has passed.
  void CheckDeadline(Clock::time_point now);

  bool finished() const { return finished_; }
  int exit_code() const { return exit_code_; }
  // When CheckDeadline must run next; nothing when no timer is set.
  std::optional<Clock::time_point> deadline() const;

  // The prompt for interactive input.
  std::string Prompt() const;

  // Runs one command line and returns what it reports (host_commands.cc).
  Report RunCommand(const std::string& line);

  // What Tab may complete in a line typed up to the cursor: command names,
  // and where a command takes a contact, group or request, their ids and
  // names (host_commands.cc).
  Completion Complete(const std::string& before_cursor) const;

 private:
  // kWaiting: lost, and a reconnect is due at reconnect_at_.
  enum class Link { kConnecting, kConnected, kLost, kFailed, kWaiting };

  void Finish(int code);
  void Emit(Report report) { output_->Emit(report); }

  // Events (host.cc and host_events.cc).
  void OnEvent(const Event& event);
  void OnConnectState(const ConnectStateEvent& e);
  void OnUserDataReady(const UserDataReadyEvent& e);
  void OnChatMessage(const ChatMessageEvent& e);
  void OnChatEvent(const ChatEventEvent& e);
  void OnContactRequest(const ContactRequestEvent& e);
  void OnRelayValue(const RelayValueEvent& e);
  void OnRelayData(const RelayDataEvent& e);
  void OnContactAnswer(const ContactAnswerEvent& e);
  void OnContactUpdated(const ContactUpdatedEvent& e);
  void OnContactRemoved(const ContactRemovedEvent& e);
  void OnSubGroupAdded(const SubGroupAddedEvent& e);
  void SendLogin();
  void OnLost();
  void ScheduleReconnect(std::string why, Json fields);
  void StartReconnect();
  std::optional<TransportFailure> LastTransportFailure() const;
  void RunHeldLines();

  // The name the store holds for a user, or "" when it is not a contact.
  std::string ContactName(uint32_t id) const;
  std::string Who(uint32_t id) const { return Labelled(id, ContactName(id)); }
  // The remark, with the name after it, or the name alone.
  std::string ContactLabel(const UserInfo& contact) const;

  // Commands (host_commands.cc).
  struct CommandSpec;
  class Args;
  static const std::vector<CommandSpec>& Commands();
  std::optional<std::string> Refusal(int needs) const;
  // The refusal the command of a line would get now, if any (its needs).
  bool RefusalOf(const std::string& line) const;
  const UserInfo* FindContact(const std::string& command, Args& args, uint32_t* id,
                              Report* error) const;
  // The store's record of a contact, or null; null also for a contact whose
  // removal was already said (see removed_).
  const UserInfo* StoredContact(uint32_t id) const;
  // The store's records, without the contacts whose removal was already said.
  AccountView Account() const;
  // A contact by id, name or remark; nullopt with a sentence in *why.
  std::optional<uint32_t> ContactId(const std::string& word, std::string* why) const;
  std::optional<SubGroupInfo> FindGroup(const std::string& text) const;
  Report Contacts(const std::string& name, Args& args);
  Report Groups(const std::string& name, Args& args);
  Report Playmates(const std::string& name, Args& args);
  Report Add(const std::string& name, Args& args);
  Report Answer(const std::string& name, Args& args);
  Report Remark(const std::string& name, Args& args);
  Report Delete(const std::string& name, Args& args);
  Report GroupAdd(const std::string& name, Args& args);
  Report GroupRename(const std::string& name, Args& args);
  Report GroupDelete(const std::string& name, Args& args);
  Report Move(const std::string& name, Args& args);
  Report Say(const std::string& name, Args& args);
  // The user a history command names: an id (also a former contact's, whose
  // file stays) or a contact's name or remark; nullopt with *error.
  std::optional<uint32_t> HistoryPeer(const std::string& name, const std::string& word,
                                      const char* usage, Report* error) const;
  // The history file with a user: its path and entries; false with *error.
  bool ReadHistoryOf(const std::string& name, uint32_t id, std::string* path,
                     std::vector<text::HistoryEntry>* entries, Report* error) const;
  Report History(const std::string& name, Args& args);
  Report Page(const std::string& name, Args& args);
  Report PlaymateAdd(const std::string& name, Args& args);
  Report PlaymateRemove(const std::string& name, Args& args);
  Report Relay(const std::string& name, Args& args);
  Report RelayValue(const std::string& name, Args& args);
  Report Refresh(const std::string& name, Args& args);
  Report Reconnect(const std::string& name, Args& args);
  Report Offline(const std::string& name, Args& args);
  Report Help(const std::string& name, Args& args);
  Report Quit(const std::string& name, Args& args);

  IVexaClient* client_;
  IVexaLogicManager* store_;
  HostSettings settings_;
  Output* output_;
  // The login block, kept for logging in again after a reconnect; wiped when
  // the host ends.
  LoginData login_;

  Link link_ = Link::kConnecting;
  bool login_sent_ = false;
  bool account_open_ = false;
  // The account data of this connection is ready (account_open_ stays true
  // across reconnects).
  bool session_ready_ = false;
  // Why the server refused the login (its ChatEvent 101 to 104 before the
  // reply, less 100), 0 while it has not said.
  uint32_t login_refusal_ = 0;
  // Why the server is about to close the open session (ChatEvent 110 to 112),
  // 0 while it has not said.
  uint32_t session_end_ = 0;
  // Reconnecting: attempts since the session was lost, and when the next is due.
  int reconnect_attempts_ = 0;
  std::optional<Clock::time_point> reconnect_at_;
  // Lines typed or piped before the account was ready, run once it is.
  std::deque<std::string> held_lines_;
  // Each say's id; the ids of the messages to each recipient that no chat
  // notice has named yet, oldest first.
  uint64_t next_say_id_ = 1;
  std::map<uint32_t, std::deque<uint64_t>> unnamed_says_;
  // Contact requests sent that wait for an answer.
  std::set<uint32_t> requests_sent_;
  // The account data is on its way (the login was sent, or a refresh): the
  // store's tables are being filled by the transport's thread.
  bool fetching_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  std::optional<Clock::time_point> deadline_;
  // User directories whose files were complete before the login, with the
  // data version their version file holds.
  std::map<std::string, uint32_t> complete_before_login_;

  std::set<uint32_t> contact_requests_;            // users waiting for an answer
  std::map<uint32_t, std::string> request_names_;  // their names, as their requests gave them
  std::set<uint32_t> known_contacts_;              // as last shown to the user
  // Contacts whose removal was said (contact_removed). The library tells of
  // a removal before it takes the record out of its store, and the main
  // thread may get here first: from that event on, commands, lists and
  // completion treat these as gone whatever the store still holds. An id
  // leaves the set when the contact is added again (contact_updated) or the
  // account data is read afresh (both come after the removal was done).
  std::set<uint32_t> removed_;
  Presence presence_;
};

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_HOST_H_
