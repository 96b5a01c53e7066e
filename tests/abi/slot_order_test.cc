// The slot order of IVexaClient, IVexaLogicManager and IVexaClientSink as a
// host sees it. Each interface gets a probe that records which operation ran
// with which arguments; every slot is then called through the raw virtual
// table by its index, with the argument types of the operation that must sit
// there. Swapping two declarations in a header makes a slot land on the wrong
// operation, and the test fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vexa/vexa.h"

namespace {

// Member functions use thiscall on 32-bit Windows; a plain function pointer
// must say so to receive the object in the right register.
#if defined(_WIN32) && defined(__i386__)
#define VEXA_SLOT_CC __attribute__((thiscall))
#else
#define VEXA_SLOT_CC
#endif

// GCC accepts thiscall on a plain function pointer but warns that it is meant
// for members; here that is exactly the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
template <typename R, typename... A>
R CallSlot(void* object, size_t slot, A... args) {
  using Fn = R(VEXA_SLOT_CC*)(void*, A...);
  void** vtable = *static_cast<void***>(object);
  Fn fn;
  std::memcpy(&fn, &vtable[slot], sizeof(fn));
  return fn(object, args...);
}
#pragma GCC diagnostic pop

class Recorder {
 public:
  std::string log;

 protected:
  template <typename... A>
  void Record(const char* name, A... args) {
    std::ostringstream out;
    out << name << "(";
    const char* sep = "";
    ((out << sep << Show(args), sep = ","), ...);
    (void)sep;  // unused when there are no arguments
    out << ")";
    log = out.str();
  }

 private:
  template <typename T>
  static std::string Show(T value) {
    std::ostringstream out;
    if constexpr (std::is_same_v<T, const char*>) {
      out << '"' << value << '"';
    } else if constexpr (std::is_pointer_v<T>) {
      out << reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      out << (value ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
      out << +value;
    } else {
      // A record passed by value: its first and last byte show that the
      // whole block arrived.
      const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
      out << "{" << +bytes[0] << ".." << +bytes[sizeof(T) - 1] << "}";
    }
    return out.str();
  }
};

template <typename T>
T Block(unsigned char first, unsigned char last) {
  T value;
  std::memset(&value, 0, sizeof(value));
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  bytes[0] = first;
  bytes[sizeof(T) - 1] = last;
  return value;
}

void* P(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}

struct SlotCase {
  size_t slot;
  std::function<void(void*)> call;
  std::string expected;
};

class ClientProbe final : public IVexaClient, public Recorder {
 public:
  IVexaLogicManager* GetLogicManager() override {
    Record("GetLogicManager");
    return static_cast<IVexaLogicManager*>(P(0x100));
  }
  bool Initialize(IVexaClientSink* sink) override { return Record("Initialize", sink), true; }
  bool Connect(uint32_t a, uint32_t b) override { return Record("Connect", a, b), true; }
  bool Login(LoginData login) override { return Record("Login", login), true; }
  bool RequestAccountData() override { return Record("RequestAccountData"), true; }
  bool AddContact(uint32_t id) override { return Record("AddContact", id), true; }
  bool AnswerContactRequest(uint32_t id, bool accept) override {
    return Record("AnswerContactRequest", id, accept), true;
  }
  bool SetContactRemark(uint32_t id, const char* remark) override {
    return Record("SetContactRemark", id, remark), true;
  }
  bool DeleteContact(uint32_t id) override { return Record("DeleteContact", id), true; }
  bool SendSessionValue(uint32_t v) override { return Record("SendSessionValue", v), true; }
  bool AddRecentPlaymate(uint32_t id, const char* a, const char* b, uint32_t v) override {
    return Record("AddRecentPlaymate", id, a, b, v), true;
  }
  bool RemoveRecentPlaymate(uint32_t id) override {
    return Record("RemoveRecentPlaymate", id), true;
  }
  bool SendChatMessage(const ChatMessage* m, uint32_t n) override {
    return Record("SendChatMessage", m, n), true;
  }
  bool CreateSubGroup(const char* name) override { return Record("CreateSubGroup", name), true; }
  bool ChangeSubGroupName(int32_t g, const char* name) override {
    return Record("ChangeSubGroupName", g, name), true;
  }
  bool DeleteSubGroup(int32_t g) override { return Record("DeleteSubGroup", g), true; }
  bool MoveContactToSubGroup(uint32_t id, int32_t g) override {
    return Record("MoveContactToSubGroup", id, g), true;
  }
  bool SendRelayData(RelayBlock block) override { return Record("SendRelayData", block), true; }
  bool SendRelayValue(uint32_t v) override { return Record("SendRelayValue", v), true; }
};

class StoreProbe final : public IVexaLogicManager, public Recorder {
 public:
  HostData* GetHostData() override { return Record("GetHostData"), nullptr; }
  VersionInfo* GetVersionInfo() override { return Record("GetVersionInfo"), nullptr; }
  ProfileInfo* GetMyInfo() override { return Record("GetMyInfo"), nullptr; }
  SubGroupInfo* FindSubGroup(int32_t g) override { return Record("FindSubGroup", g), nullptr; }
  uint32_t EnumSubGroups(SubGroupInfo* a) override { return Record("EnumSubGroups", a), 4; }
  uint32_t EnumUserIds(uint32_t* a) override { return Record("EnumUserIds", a), 5; }
  UserInfo* FindUserInfo(uint32_t id) override { return Record("FindUserInfo", id), nullptr; }
  GameMate* FindGameMate(uint32_t id) override { return Record("FindGameMate", id), nullptr; }
  uint32_t EnumGameMateIds(uint32_t* a) override { return Record("EnumGameMateIds", a), 8; }
  const char* GetChatLogPath(uint32_t id) override { return Record("GetChatLogPath", id), nullptr; }
  const char* GetUserDir() override { return Record("GetUserDir"), nullptr; }
  void SetHostData(const HostData* d) override { Record("SetHostData", d); }
  bool OpenUserData(const VersionInfo* v) override { return Record("OpenUserData", v), true; }
  bool SetMyInfo(const ProfileInfo* p) override { return Record("SetMyInfo", p), true; }
  ProfileInfo* FindUserProfile(uint32_t id) override {
    return Record("FindUserProfile", id), nullptr;
  }
  UserInfo* UpdateUserInfo(UserRecord r) override { return Record("UpdateUserInfo", r), nullptr; }
  void RemoveUser(uint32_t id) override { Record("RemoveUser", id); }
  void SetUserRemark(uint32_t id, const char* r) override { Record("SetUserRemark", id, r); }
  bool SubGroupNameExists(const char* n) override { return Record("SubGroupNameExists", n), true; }
  SubGroupInfo* AddSubGroup(SubGroupInfo g) override { return Record("AddSubGroup", g), nullptr; }
  void SetUserGroup(int32_t g, uint32_t id) override { Record("SetUserGroup", g, id); }
  void RenameSubGroup(int32_t g, const char* n) override { Record("RenameSubGroup", g, n); }
  uint8_t* FindUserExtra(uint32_t id) override { return Record("FindUserExtra", id), nullptr; }
  bool SaveUserInfos() override { return Record("SaveUserInfos"), true; }
  bool SaveMyInfo() override { return Record("SaveMyInfo"), true; }
  bool SaveSubGroups() override { return Record("SaveSubGroups"), true; }
  void SaveVersionInfo() override { Record("SaveVersionInfo"); }
  void AddGameMate(uint32_t id, const char* a, const char* b, uint32_t v) override {
    Record("AddGameMate", id, a, b, v);
  }
  void RemoveGameMate(uint32_t id) override { Record("RemoveGameMate", id); }
};

class SinkProbe final : public IVexaClientSink, public Recorder {
 public:
  void OnConnectState(int32_t s) override { Record("OnConnectState", s); }
  void OnUserDataReady(VersionInfo v) override { Record("OnUserDataReady", v); }
  void OnChatMessage(const ChatMessage* m, uint32_t n) override { Record("OnChatMessage", m, n); }
  void OnChatEvent(const void* p, uint32_t n) override { Record("OnChatEvent", p, n); }
  void OnContactRequest(uint32_t id, const uint8_t* d) override {
    Record("OnContactRequest", id, d);
  }
  void OnRelayValue(uint32_t v, uint32_t f) override { Record("OnRelayValue", v, f); }
  void OnRelayData(const RelayBlock* b) override { Record("OnRelayData", b); }
  void OnContactAnswer(uint32_t id, const char* t, uint32_t c) override {
    Record("OnContactAnswer", id, t, c);
  }
  void OnContactUpdated(uint32_t id) override { Record("OnContactUpdated", id); }
  void OnContactRemoved(uint32_t id) override { Record("OnContactRemoved", id); }
  void OnReserved() override { Record("OnReserved"); }
  void OnSubGroupAdded(int32_t g) override { Record("OnSubGroupAdded", g); }
};

template <typename Probe, typename Interface>
void RunSlots(Probe& probe, const std::vector<SlotCase>& cases, size_t slot_count) {
  ASSERT_EQ(cases.size(), slot_count);
  Interface* as_interface = &probe;  // the address a host holds
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(cases[i].slot, i) << "the table must list every slot in order";
    probe.log.clear();
    cases[i].call(static_cast<void*>(as_interface));
    EXPECT_EQ(probe.log, cases[i].expected) << "slot " << i;
  }
}

TEST(SlotOrderTest, ClientSlots) {
  ClientProbe probe;
  auto b = [](void* o, size_t s, auto... a) { EXPECT_TRUE(CallSlot<bool>(o, s, a...)); };
  const std::vector<SlotCase> cases = {
      {0, [](void* o) { EXPECT_EQ(CallSlot<void*>(o, 0), P(0x100)); }, "GetLogicManager()"},
      {1, [&](void* o) { b(o, 1, P(0x20)); }, "Initialize(32)"},
      {2, [&](void* o) { b(o, 2, uint32_t{7}, uint32_t{9}); }, "Connect(7,9)"},
      {3, [&](void* o) { b(o, 3, Block<LoginData>(1, 72)); }, "Login({1..72})"},
      {4, [&](void* o) { b(o, 4); }, "RequestAccountData()"},
      {5, [&](void* o) { b(o, 5, uint32_t{55}); }, "AddContact(55)"},
      {6, [&](void* o) { b(o, 6, uint32_t{66}, false); }, "AnswerContactRequest(66,false)"},
      {7, [&](void* o) { b(o, 7, uint32_t{77}, "r"); }, "SetContactRemark(77,\"r\")"},
      {8, [&](void* o) { b(o, 8, uint32_t{88}); }, "DeleteContact(88)"},
      {9, [&](void* o) { b(o, 9, uint32_t{99}); }, "SendSessionValue(99)"},
      {10, [&](void* o) { b(o, 10, uint32_t{1}, "a", "b", uint32_t{2}); },
       "AddRecentPlaymate(1,\"a\",\"b\",2)"},
      {11, [&](void* o) { b(o, 11, uint32_t{11}); }, "RemoveRecentPlaymate(11)"},
      {12, [&](void* o) { b(o, 12, P(0x40), uint32_t{40}); }, "SendChatMessage(64,40)"},
      {13, [&](void* o) { b(o, 13, "g"); }, "CreateSubGroup(\"g\")"},
      {14, [&](void* o) { b(o, 14, int32_t{-3}, "n"); }, "ChangeSubGroupName(-3,\"n\")"},
      {15, [&](void* o) { b(o, 15, int32_t{-4}); }, "DeleteSubGroup(-4)"},
      {16, [&](void* o) { b(o, 16, uint32_t{1001}, int32_t{7}); }, "MoveContactToSubGroup(1001,7)"},
      {17, [&](void* o) { b(o, 17, Block<RelayBlock>(2, 88)); }, "SendRelayData({2..88})"},
      {18, [&](void* o) { b(o, 18, uint32_t{18}); }, "SendRelayValue(18)"},
  };
  RunSlots<ClientProbe, IVexaClient>(probe, cases, 19);
}

TEST(SlotOrderTest, StoreSlots) {
  StoreProbe probe;
  auto v = [](void* o, size_t s, auto... a) { CallSlot<void>(o, s, a...); };
  auto n = [](void* o, size_t s, auto... a) { EXPECT_EQ(CallSlot<void*>(o, s, a...), nullptr); };
  const std::vector<SlotCase> cases = {
      {0, [&](void* o) { n(o, 0); }, "GetHostData()"},
      {1, [&](void* o) { n(o, 1); }, "GetVersionInfo()"},
      {2, [&](void* o) { n(o, 2); }, "GetMyInfo()"},
      {3, [&](void* o) { n(o, 3, int32_t{-5}); }, "FindSubGroup(-5)"},
      {4, [](void* o) { EXPECT_EQ(CallSlot<uint32_t>(o, 4, P(0)), 4u); }, "EnumSubGroups(0)"},
      {5, [](void* o) { EXPECT_EQ(CallSlot<uint32_t>(o, 5, P(8)), 5u); }, "EnumUserIds(8)"},
      {6, [&](void* o) { n(o, 6, uint32_t{6}); }, "FindUserInfo(6)"},
      {7, [&](void* o) { n(o, 7, uint32_t{7}); }, "FindGameMate(7)"},
      {8, [](void* o) { EXPECT_EQ(CallSlot<uint32_t>(o, 8, P(16)), 8u); }, "EnumGameMateIds(16)"},
      {9, [&](void* o) { n(o, 9, uint32_t{9}); }, "GetChatLogPath(9)"},
      {10, [&](void* o) { n(o, 10); }, "GetUserDir()"},
      {11, [&](void* o) { v(o, 11, P(0x30)); }, "SetHostData(48)"},
      {12, [](void* o) { EXPECT_TRUE(CallSlot<bool>(o, 12, P(0x31))); }, "OpenUserData(49)"},
      {13, [](void* o) { EXPECT_TRUE(CallSlot<bool>(o, 13, P(0x32))); }, "SetMyInfo(50)"},
      {14, [&](void* o) { n(o, 14, uint32_t{14}); }, "FindUserProfile(14)"},
      {15, [&](void* o) { n(o, 15, Block<UserRecord>(3, 164)); }, "UpdateUserInfo({3..164})"},
      {16, [&](void* o) { v(o, 16, uint32_t{16}); }, "RemoveUser(16)"},
      {17, [&](void* o) { v(o, 17, uint32_t{17}, "m"); }, "SetUserRemark(17,\"m\")"},
      {18, [](void* o) { EXPECT_TRUE(CallSlot<bool>(o, 18, "x")); }, "SubGroupNameExists(\"x\")"},
      {19, [&](void* o) { n(o, 19, Block<SubGroupInfo>(4, 36)); }, "AddSubGroup({4..36})"},
      {20, [&](void* o) { v(o, 20, int32_t{7}, uint32_t{1001}); }, "SetUserGroup(7,1001)"},
      {21, [&](void* o) { v(o, 21, int32_t{-21}, "y"); }, "RenameSubGroup(-21,\"y\")"},
      {22, [&](void* o) { n(o, 22, uint32_t{22}); }, "FindUserExtra(22)"},
      {23, [](void* o) { EXPECT_TRUE(CallSlot<bool>(o, 23)); }, "SaveUserInfos()"},
      {24, [](void* o) { EXPECT_TRUE(CallSlot<bool>(o, 24)); }, "SaveMyInfo()"},
      {25, [](void* o) { EXPECT_TRUE(CallSlot<bool>(o, 25)); }, "SaveSubGroups()"},
      {26, [&](void* o) { v(o, 26); }, "SaveVersionInfo()"},
      {27, [&](void* o) { v(o, 27, uint32_t{27}, "p", "q", uint32_t{3}); },
       "AddGameMate(27,\"p\",\"q\",3)"},
      {28, [&](void* o) { v(o, 28, uint32_t{28}); }, "RemoveGameMate(28)"},
  };
  RunSlots<StoreProbe, IVexaLogicManager>(probe, cases, 29);
}

TEST(SlotOrderTest, SinkSlots) {
  SinkProbe probe;
  auto v = [](void* o, size_t s, auto... a) { CallSlot<void>(o, s, a...); };
  const std::vector<SlotCase> cases = {
      {0, [&](void* o) { v(o, 0, int32_t{2}); }, "OnConnectState(2)"},
      {1, [&](void* o) { v(o, 1, Block<VersionInfo>(5, 20)); }, "OnUserDataReady({5..20})"},
      {2, [&](void* o) { v(o, 2, P(0x50), uint32_t{37}); }, "OnChatMessage(80,37)"},
      {3, [&](void* o) { v(o, 3, P(0x51), uint32_t{3}); }, "OnChatEvent(81,3)"},
      {4, [&](void* o) { v(o, 4, uint32_t{4}, P(0x52)); }, "OnContactRequest(4,82)"},
      {5, [&](void* o) { v(o, 5, uint32_t{5}, uint32_t{1}); }, "OnRelayValue(5,1)"},
      {6, [&](void* o) { v(o, 6, P(0x53)); }, "OnRelayData(83)"},
      {7, [&](void* o) { v(o, 7, uint32_t{7}, "t", uint32_t{9}); }, "OnContactAnswer(7,\"t\",9)"},
      {8, [&](void* o) { v(o, 8, uint32_t{8}); }, "OnContactUpdated(8)"},
      {9, [&](void* o) { v(o, 9, uint32_t{9}); }, "OnContactRemoved(9)"},
      {10, [&](void* o) { v(o, 10); }, "OnReserved()"},
      {11, [&](void* o) { v(o, 11, int32_t{-11}); }, "OnSubGroupAdded(-11)"},
  };
  RunSlots<SinkProbe, IVexaClientSink>(probe, cases, 12);
}

}  // namespace
