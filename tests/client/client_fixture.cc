// The shared pieces of the client tests.
#include "tests/client/client_fixture.h"

#include <cstring>
#include <sstream>

namespace vexa::client::testing {

namespace {

// Both separators count, so "C:\data\5.html" and "data/5.html" give "5.html". A path with no
// separator comes back whole, and one that ends in a separator gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Owns the wrapped file but borrows the timeline, which has to outlive every file opened through
// the env. ClientTest declares timeline_ before client_, so the client goes first.
class TimelineFile final : public port::AppendableFile {
 public:
  TimelineFile(std::unique_ptr<port::AppendableFile> base, Timeline* timeline, std::string name)
      : base_(std::move(base)), timeline_(timeline), name_(std::move(name)) {}
  bool Size(uint64_t* size) override { return base_->Size(size); }
  bool Append(const void* data, size_t n) override {
    // The event is added after the base append has succeeded, so a failed append leaves no trace
    // on the timeline.
    const bool ok = base_->Append(data, n);
    if (ok) timeline_->Add("append " + name_);
    return ok;
  }

 private:
  std::unique_ptr<port::AppendableFile> base_;
  Timeline* timeline_;
  std::string name_;
};

}  // namespace

void Timeline::Add(std::string what) {
  // The transport is asked before mu_ is taken, so the timeline's lock is not held during a call
  // into another object.
  const size_t sent = vexa::testing::FakeTransport::Get().sent().size();
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(Event{std::move(what), sent});
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep adding
// events.
std::vector<Event> Timeline::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<std::string> Timeline::whats() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Event& e : events_) out.push_back(e.what);
  return out;
}

void Timeline::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

// The result is passed on unchanged and the event follows a successful write.
// AFailedSaveStillTellsTheHost relies on a failed save being absent from the timeline.
bool TimelineEnv::WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) {
  const bool ok = target()->WriteFileViaTemp(path, data, n, sync);
  if (ok) timeline_->Add("save " + BaseName(path));
  return ok;
}

std::unique_ptr<port::AppendableFile> TimelineEnv::OpenAppendable(const std::string& path) {
  auto file = target()->OpenAppendable(path);
  // A failed open must stay null for the client to see it; wrapping it would hand back a file
  // whose first call goes through a null base. Opening adds no event, appending does.
  if (!file) return nullptr;
  return std::make_unique<TimelineFile>(std::move(file), timeline_, BaseName(path));
}

// The inner block releases mu_ before the timeline and the hook are called. A hook may therefore
// call last_bytes() or calls(), which take the same non-recursive mutex and would otherwise
// deadlock.
void RecordingSink::Record(const std::string& call, const void* bytes, size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    // A call without an address leaves the earlier bytes in place, so a test must not compare
    // last_bytes() after such a call.
    if (bytes != nullptr) last_bytes_.assign(static_cast<const char*>(bytes), n);
  }
  timeline_->Add(call);
  if (hook) hook(call);
}

std::string RecordingSink::last_bytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_bytes_;
}

int RecordingSink::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void RecordingSink::OnConnectState(int32_t state) {
  Record("OnConnectState(" + std::to_string(state) + ")", nullptr, 0);
}

void RecordingSink::OnUserDataReady(VersionInfo version) {
  // The record is turned back into raw bytes so that ReadyCall formats both the real call and the
  // expected one, and the two texts cannot differ in layout.
  std::string bytes(sizeof(version), '\0');
  std::memcpy(bytes.data(), &version, sizeof(version));
  Record(ReadyCall(bytes), nullptr, 0);
}

void RecordingSink::OnChatMessage(const ChatMessage* message, uint32_t length) {
  // Reads `length` bytes from the message address, which takes in the text behind the fixed head,
  // so a length larger than the buffer shows up as a bad read.
  Record("OnChatMessage(" + std::to_string(length) + ")", message, length);
}

void RecordingSink::OnChatEvent(const void* payload, uint32_t length) {
  Record("OnChatEvent(" + std::to_string(length) + ")", payload, length);
}

void RecordingSink::OnContactRequest(uint32_t userId, const uint8_t* details) {
  // The call carries no length; the sink relies on 116 readable bytes, the size of the details
  // block the tests send after the user id.
  Record("OnContactRequest(" + std::to_string(userId) + ")", details, 116);
}

void RecordingSink::OnRelayValue(uint32_t value, uint32_t flag) {
  Record("OnRelayValue(" + std::to_string(value) + "," + std::to_string(flag) + ")", nullptr, 0);
}

void RecordingSink::OnRelayData(const RelayBlock* block) {
  Record("OnRelayData", block, sizeof(RelayBlock));
}

void RecordingSink::OnContactAnswer(uint32_t userId, const char* text, uint32_t code) {
  // The text must be terminated, since both the call string and strlen read up to the NUL. The
  // extra byte keeps that NUL in the copy: "ok" is stored as 3 bytes.
  Record("OnContactAnswer(" + std::to_string(userId) + ",\"" + text + "\"," + std::to_string(code) +
             ")",
         text, std::strlen(text) + 1);
}

void RecordingSink::OnContactUpdated(uint32_t userId) {
  Record("OnContactUpdated(" + std::to_string(userId) + ")", nullptr, 0);
}

void RecordingSink::OnContactRemoved(uint32_t userId) {
  Record("OnContactRemoved(" + std::to_string(userId) + ")", nullptr, 0);
}

void RecordingSink::OnReserved() {
  // Any call to this slot fails the running test, whatever that test is about.
  ADD_FAILURE() << "the reserved slot was called";
  Record("OnReserved", nullptr, 0);
}

void RecordingSink::OnSubGroupAdded(int32_t groupId) {
  Record("OnSubGroupAdded(" + std::to_string(groupId) + ")", nullptr, 0);
}

std::string U32(uint32_t value) {
  std::string out(4, '\0');
  // Shifting makes the result independent of the machine's byte order: 0x01020304 becomes the
  // bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string Zeros(size_t n) {
  return std::string(n, '\0');
}

std::string Field(const std::string& text, size_t size) {
  std::string out = text;
  // A text longer than the field lengthens the result and pushes back every field after it, so
  // callers keep texts within the size.
  out.resize(size < text.size() ? text.size() : size, '\0');
  return out;
}

std::string Version(uint32_t status, uint32_t userId, uint32_t dataVersion, uint32_t value1,
                    uint32_t value2) {
  return U32(status) + U32(userId) + U32(dataVersion) + U32(value1) + U32(value2);
}

std::string Profile(uint32_t userId, const std::string& name) {
  // Bytes after the name's terminator are carried unchanged; make them seen.
  std::string body = Field(name, 116);
  // With the name "Me", offset 2 stays zero and offset 3 gets 0xA3. The filler runs from 0xA0 to
  // 0xA6 and is never zero, so a cleared or cut tail shows.
  for (size_t i = name.size() + 1; i < body.size(); ++i) body[i] = static_cast<char>(0xA0 + i % 7);
  return U32(userId) + body.substr(0, 116);
}

std::string Contact(uint32_t userId, const std::string& name, int32_t groupId,
                    const std::string& remark) {
  // The record is 164 bytes: 4 + 4 + 32 + 4, then the 120-byte profile, whose user id thus sits at
  // offset 44. The first two words are derived from the id, so records mixed up with each other do
  // not compare equal.
  return U32(0x5E5E0000 + userId) + U32(0x7A7A0000 + userId) + Field(remark, 32) +
         U32(static_cast<uint32_t>(groupId)) + Profile(userId, name);
}

std::string Group(int32_t groupId, const std::string& name) {
  return U32(static_cast<uint32_t>(groupId)) + Field(name, 32);
}

std::string Chat(uint32_t senderKind, uint32_t senderId, uint32_t recipientId,
                 const std::string& text_and_terminator) {
  // Three words and these 24 bytes make the 36-byte head. The filler counts up from 0xC0, and the
  // text follows exactly as given, with a terminator if the caller put one in.
  std::string unnamed(24, '\0');
  for (size_t i = 0; i < unnamed.size(); ++i) unnamed[i] = static_cast<char>(0xC0 + i);
  return U32(senderKind) + U32(senderId) + U32(recipientId) + unnamed + text_and_terminator;
}

std::string ReadyCall(const std::string& version) {
  std::ostringstream out;
  out << "OnUserDataReady(";
  for (int i = 0; i < 5; ++i) {
    uint32_t v = 0;
    // Builds each value from its highest byte down, undoing U32. The cast to uint8_t stops a byte
    // such as 0xAB from being sign-extended where char is signed.
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<uint8_t>(version[4 * i + b]);
    out << (i ? "," : "") << v;
  }
  out << ")";
  return out.str();
}

ClientTest::ClientTest() {
  // The transport is one shared object, so what an earlier test left in it is wiped before the
  // client is created.
  transport_.Reset();
  port::CivilTime time;
  // These values must agree with kEntryTime in the header, which the expected history entries are
  // built from.
  time.year = 2010;
  time.month = 6;
  time.day = 22;
  time.hour = 9;
  time.minute = 5;
  time.second = 3;
  fault_env_.SetLocalNow(time);
  client_ = std::make_unique<CVexaClientLogicImpl>(&env_);
  store_ = client_->store();
}

void ClientTest::Start() {
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(client_->Initialize(&sink_));
}

bool ClientTest::OpenAccount(uint32_t userId, uint32_t dataVersion) {
  const std::string version = Version(0, userId, dataVersion);
  VersionInfo record;
  std::memcpy(&record, version.data(), sizeof(record));
  const bool opened = store_->OpenUserData(&record);
  // Cleared after the open, so that saves or messages caused by opening are not counted against
  // the test.
  timeline_.Clear();
  transport_.ClearSent();
  return opened;
}

void ClientTest::StoreContact(uint32_t userId, const std::string& name, int32_t groupId,
                              const std::string& remark) {
  // Goes through the same byte builder as the payloads, so a stored contact can be compared with a
  // received one byte for byte.
  const std::string bytes = Contact(userId, name, groupId, remark);
  UserRecord record;
  std::memcpy(&record, bytes.data(), sizeof(record));
  store_->UpdateUserInfo(record);
}

void ClientTest::StoreGroup(int32_t groupId, const std::string& name) {
  const std::string bytes = Group(groupId, name);
  SubGroupInfo group;
  std::memcpy(&group, bytes.data(), sizeof(group));
  store_->AddSubGroup(group);
}

std::string ClientTest::StoreImage() {
  std::string out;
  // A null buffer asks for the count, which sizes the vector for the second call; the groups and
  // game mates are fetched the same way.
  std::vector<uint32_t> ids(store_->EnumUserIds(nullptr));
  store_->EnumUserIds(ids.data());
  for (uint32_t id : ids) {
    out.append(reinterpret_cast<const char*>(store_->FindUserInfo(id)), sizeof(UserInfo));
  }
  std::vector<SubGroupInfo> groups(store_->EnumSubGroups(nullptr));
  store_->EnumSubGroups(groups.data());
  out.append(reinterpret_cast<const char*>(groups.data()), groups.size() * sizeof(SubGroupInfo));
  std::vector<uint32_t> mates(store_->EnumGameMateIds(nullptr));
  store_->EnumGameMateIds(mates.data());
  for (uint32_t id : mates) {
    out.append(reinterpret_cast<const char*>(store_->FindGameMate(id)), sizeof(GameMate));
  }
  out.append(reinterpret_cast<const char*>(store_->GetMyInfo()), sizeof(ProfileInfo));
  out.append(reinterpret_cast<const char*>(store_->GetVersionInfo()), sizeof(VersionInfo));
  const char* dir = store_->GetUserDir();
  out.append(dir == nullptr ? "(no dir)" : dir);
  return out;
}

std::filesystem::path ClientTest::UserDir() {
  const char* dir = store_->GetUserDir();
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

std::filesystem::path ClientTest::HistoryFile(uint32_t peerId) {
  // The id is written as a signed number, so peer 0xFFFFFFFF has the file "-1.html".
  return UserDir() / "chat" / (std::to_string(static_cast<int32_t>(peerId)) + ".html");
}

}  // namespace vexa::client::testing
