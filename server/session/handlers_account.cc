// Account requests: the login (Account/1). The password is checked on the
// hashing executor, never on an I/O thread, unless the credential cache holds
// it verified against the same stored record; a refused login is answered and
// the connection closed; an accepted one loads the account, registers the
// session with the router once that is durable, answers with the account's
// data version and tells the online contacts.
#include <openssl/crypto.h>

#include <utility>

#include "server/core/password_hash.h"
#include "server/session/session.h"

namespace vexa::server {
namespace {

// A password on its way to the hashing thread, wiped when the last holder
// lets it go.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

bool Session::HandleAccount(uint16_t sub_type, const uint8_t*, uint32_t) {
  Refuse(MainType::Account, sub_type,
         sub_type == account::kLogin ? "already logged in" : "not a request");
  return true;
}

bool Session::HandleLogin(const uint8_t* payload, uint32_t length) {
  if (length != kLoginSize) {
    RefuseLogin(length >= 4 ? GetU32(payload) : 0, VexaLoginStatus::Malformed, "malformed login");
    return false;
  }
  wire::LoginFields login;
  const bool whole = wire::DecodeLogin(payload, &login);
  const uint32_t user = login.user;
  if (!whole) {
    RefuseLogin(user, VexaLoginStatus::Malformed, "malformed login");
    return false;
  }
  auto secret = std::make_shared<Secret>();
  secret->text.assign(login.password);
  // Counted from here on, so that a burst of guesses sent together meets
  // the same limits as guesses one after another.
  const LoginGuard::Throttle throttle = hub_.login_guard().Begin(user, link_->address());
  if (throttle != LoginGuard::Throttle::kNone) {
    RefuseLogin(user, VexaLoginStatus::Throttled, LoginGuard::Name(throttle));
    return false;
  }
  if (!hub_.StartLogin()) {
    hub_.login_guard().Finish(user, link_->address(), LoginGuard::Outcome::kUndecided);
    RefuseLogin(user, VexaLoginStatus::Unavailable, "too many logins at once");
    return false;
  }
  state_ = State::kLoggingIn;
  user_ = user;
  client_version_ = login.version;

  auto self = shared_from_this();
  struct Credentials {
    std::optional<PasswordRecord> password;
    bool allowed = false;  // the account exists and is not disabled
  };
  auto record = std::make_shared<Credentials>();
  // On the read path (see Hub::reads): nothing this session wrote precedes
  // it, and a disable committed after it is caught by the login's load.
  hub_.reads().Submit(
      [user, record](Storage& storage) {
        record->password = storage.FindPassword(user);
        record->allowed = storage.MayLogIn(user);
      },
      [self, user, record, secret](bool durable) {
        if (!durable) {
          asio::post(self->executor_,
                     [self, user] { self->FinishLogin(user, false, false, false); });
          return;
        }
        // A password checked lately against this same record is not hashed
        // again; the check runs on the session's thread, so a re-login does
        // not queue behind other logins' hashing. A disabled account is
        // refused after the check either way.
        asio::post(self->executor_, [self, user, record, secret] {
          CredentialCache& cache = self->hub_.credential_cache();
          if (record->password.has_value() &&
              cache.Matches(user, secret->text, *record->password)) {
            OPENSSL_cleanse(secret->text.data(), secret->text.size());
            self->password_remembered_ = true;
            self->FinishLogin(user, true, !record->allowed, true);
            return;
          }
          asio::post(self->hub_.hash_executor(), [self, user, record, secret] {
            // An unknown user, and a disabled one, cost the same hashing as a
            // wrong password, and get the same answer.
            const bool known = record->password.has_value();
            const bool match =
                VerifyPassword(secret->text, known ? *record->password : DecoyPassword());
            if (known && match && record->allowed) {
              self->hub_.credential_cache().Remember(user, secret->text, *record->password);
            }
            OPENSSL_cleanse(secret->text.data(), secret->text.size());
            asio::post(self->executor_,
                       [self, user, ok = known && match, disabled = known && !record->allowed] {
                         self->FinishLogin(user, ok, disabled, true);
                       });
          });
        });
      });
  return false;  // nothing more is read until the login is decided
}

void Session::FinishLogin(uint32_t user, bool password_ok, bool disabled, bool storage_ok) {
  hub_.EndLogin();
  // Counted even when the connection ended meanwhile: a guesser gains
  // nothing by hanging up before the answer.
  hub_.login_guard().Finish(user, link_->address(),
                            !storage_ok   ? LoginGuard::Outcome::kUndecided
                            : password_ok ? LoginGuard::Outcome::kAccepted
                                          : LoginGuard::Outcome::kRefused);
  if (state_ != State::kLoggingIn) return;  // the connection ended meanwhile
  if (!storage_ok) {
    RefuseLogin(user, VexaLoginStatus::Unavailable, "storage unavailable");
    return;
  }
  if (!password_ok) {
    RefuseLogin(user, VexaLoginStatus::WrongCredentials, "unknown user or wrong password");
    return;
  }
  if (disabled) {
    // The answer of a wrong password: the account's state is not told to
    // whoever knows its id (its owner was told, ChatEvent 112, when the
    // operator disabled it).
    RefuseLogin(user, VexaLoginStatus::WrongCredentials, "the account is disabled");
    return;
  }
  registered_ = true;
  auto self = shared_from_this();
  Hub* hub = &hub_;
  Store<LoginBundle>(
      [hub, self, user](Storage& storage, LoginBundle& bundle, std::vector<Delivery>&) {
        if (self->closed()) {
          bundle.abandoned = true;  // nothing to read for it
          return;
        }
        hub->LoadLogin(storage, user, &bundle);
      },
      [this, user](bool durable, LoginBundle& bundle) { LoginLoaded(user, durable, bundle); },
      /*held=*/0,
      [hub, self, user](LoginBundle& bundle) {
        if (!bundle.abandoned && !bundle.refused) hub->EnterLogin(user, self, &bundle);
      });
}

void Session::LoginLoaded(uint32_t user, bool durable, LoginBundle& bundle) {
  if (!durable) {
    registered_ = false;  // nor was it: a login registers once its load is durable
    if (state_ == State::kLoggingIn)
      RefuseLogin(user, VexaLoginStatus::Unavailable, "storage unavailable");
    return;
  }
  if (state_ != State::kLoggingIn || bundle.abandoned) return;
  if (bundle.refused) {
    // Disabled or deleted between the password's check and the load.
    RefuseLogin(user, VexaLoginStatus::WrongCredentials, "the account is disabled");
    return;
  }
  // A newer login registered after this one, in the same batch or the next,
  // and its notice may still be on its way.
  if (!end_ && !hub_.router().Holds(user, this)) end_ = CloseReason::kReplaced;

  contacts_.insert(bundle.contacts.begin(), bundle.contacts.end());
  link_->LoggedIn(user, id_);
  hub_.metrics().logins.Add(VexaLoginStatus::Accepted);
  SendNow(LoginReplyFrame(VexaLoginStatus::Accepted, user, bundle.data_version));
  if (end_) {
    // A newer login took the account while this one loaded, or the operator
    // closed it: it has its reply, and then the reason of its end.
    SendEndAndClose(*end_);
    return;
  }
  const bool more = bundle.cursor.phase != PushCursor::Phase::kDone;
  VEXA_LOG_AT(hub_.log(), kInfo, (LogContext{id_, user, "login"}),
              "logged in (client version %u, password %s, data version %u, %zu contacts, %zu "
              "waiting%s)",
              client_version_, password_remembered_ ? "remembered" : "hashed", bundle.data_version,
              contacts_.size(), bundle.pushes.size(), more ? " and more" : "");

  // Presence: the user learns which contacts are online, and they learn of
  // the user. Neither touches the client's store, so it need not wait.
  announced_ = true;
  for (const uint32_t contact : contacts_) {
    if (!hub_.router().IsOnline(contact)) continue;
    SendNow(PresenceFrame(true, contact));
    Delivery delivery;
    delivery.user = contact;
    delivery.frames.push_back(OutFrame{PresenceFrame(true, user)});
    hub_.router().Deliver(std::move(delivery));
  }

  pushes_ = std::move(bundle.pushes);
  for (const OutFrame& frame : pushes_) {
    if (frame.outbox_id != 0) delivered_.insert(frame.outbox_id);
    pushes_bytes_ += frame.bytes.size();
  }
  CountHeld();
  // Messages held back meanwhile may have started the drain already.
  const bool spilled = draining_;
  push_cursor_ = bundle.cursor;
  draining_ = spilled || more;
  if (spilled && push_cursor_.phase == PushCursor::Phase::kDone) {
    push_cursor_.phase = PushCursor::Phase::kMessages;
  }
  state_ = State::kSettling;
  if (hub_.options().push_delay.count() <= 0) {
    Activate();
  } else {
    timer_.expires_after(hub_.options().push_delay);
    std::weak_ptr<Session> weak = shared_from_this();
    timer_.async_wait([weak](const asio::error_code& error) {
      if (auto self = weak.lock(); self && !error && !self->data_first_) self->Activate();
    });
  }
  ResumeReading();
}

void Session::RefuseLogin(uint32_t user, uint32_t status, const char* why) {
  VEXA_LOG_AT(hub_.log(), kInfo, (LogContext{id_, user, "login-refused"}), "login refused: %s",
              why);
  hub_.metrics().logins.Add(status);
  // The reply carries only the status; the event before it tells a host
  // that reads events why, in one word it can show.
  SendNow(ChatEventFrame(VexaChatEvent::LoginRefused + status, user));
  SendNow(LoginReplyFrame(status, user, 0));
  Close(why, true);
}

}  // namespace vexa::server
