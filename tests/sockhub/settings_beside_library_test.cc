// sockhub.conf beside the transport library: a copy of the shared library
// in a folder of the test's, loaded from there, reads the file next to it;
// SOCKHUB_CONF, when set, wins. This program does not link the transport, so
// each copy is loaded afresh, as a host would load it.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "tests/sockhub/transport_settings.h"
#include "tests/support/temp_dir.h"
#include "transport/sockhub.h"

#ifndef VEXA_SOCKHUB_LIBRARY
#error "VEXA_SOCKHUB_LIBRARY names the built transport library"
#endif

namespace sockhub::testing {
namespace {

namespace fs = std::filesystem;
using Factory = TcpSocketFactoryInterface*(VEXA_CALL*)();

fs::path BuiltLibrary() {
#if defined(_WIN32)
  // The build's path is the Unix one; Wine shows the Unix root as Z:.
  return fs::path(std::string("Z:") + VEXA_SOCKHUB_LIBRARY);
#else
  return fs::path(VEXA_SOCKHUB_LIBRARY);
#endif
}

// Copies the library into `dir` (a file name of its own, so that no loaded
// copy is reused), with `settings` as sockhub.conf beside it, and loads it.
Factory LoadCopy(const fs::path& dir, const std::string& name, const std::string& settings) {
  const fs::path library = dir / (name + BuiltLibrary().extension().string());
  fs::copy_file(BuiltLibrary(), library, fs::copy_options::overwrite_existing);
  std::ofstream(dir / "sockhub.conf", std::ios::binary) << settings;
#if defined(_WIN32)
  HMODULE module = LoadLibraryW(library.wstring().c_str());
  if (module == nullptr) return nullptr;
  // Through a function type that every function pointer converts to.
  return reinterpret_cast<Factory>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "TcpSocketFactory")));
#else
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Factory>(dlsym(module, "TcpSocketFactory"));
#endif
}

// The events of one Connect to `port` by a socket of `factory`.
std::string Attempt(Factory factory, uint16_t port, RecordingService& service) {
  TcpClientSocketInterface* socket = factory()->CreateSocket(1);
  if (socket == nullptr) return "no socket";
  const TcpServiceRegistration registration = service.Registration();
  socket->RegisterService(&registration);
  socket->Connect(kLoopback, port);
  service.WaitForEvents(1);
  return Shape(service.events());
}

TEST(SettingsBesideTheLibraryTest, TheFileNextToTheLibraryIsRead) {
  ForgetTransportSettings();
  vexa::testing::ScopedTempCwd dir;
  LoopbackPeer peer;
  // Loaded modules and their services stay, as in a host.
  auto* service = new RecordingService;
  const Factory factory = LoadCopy(dir.path(), "sockhub_plain", "tls = off\n");
  ASSERT_NE(factory, nullptr);
  // TLS would be the default: only the file can have turned it off.
  EXPECT_EQ(Attempt(factory, peer.port(), *service), "C2");
  EXPECT_NE(peer.Accept(), nullptr);
}

TEST(SettingsBesideTheLibraryTest, ABrokenFileNextToTheLibraryFailsItsAttempts) {
  ForgetTransportSettings();
  vexa::testing::ScopedTempCwd dir;
  LoopbackPeer peer;
  auto* service = new RecordingService;
  const Factory factory = LoadCopy(dir.path(), "sockhub_broken", "tls = off\ntls = on\n");
  ASSERT_NE(factory, nullptr);
  ::testing::internal::CaptureStderr();
  const std::string events = Attempt(factory, peer.port(), *service);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events, "C1");
  EXPECT_EQ(peer.Accept(kQuiet), nullptr);
  EXPECT_NE(said.find("sockhub.conf:2: \"tls\" is set twice"), std::string::npos) << said;
}

TEST(SettingsBesideTheLibraryTest, SockhubConfWinsOverTheFileNextToTheLibrary) {
  vexa::testing::ScopedTempCwd dir;
  LoopbackPeer peer;
  auto* service = new RecordingService;
  UseTransportSettings("tls = on\n");  // the peer speaks no TLS: the attempt fails
  const Factory factory = LoadCopy(dir.path(), "sockhub_named", "tls = off\n");
  ASSERT_NE(factory, nullptr);
  TcpClientSocketInterface* socket = factory()->CreateSocket(1);
  ASSERT_NE(socket, nullptr);
  const TcpServiceRegistration registration = service->Registration();
  socket->RegisterService(&registration);
  socket->Connect(kLoopback, peer.port());
  auto connection = peer.Accept();
  ASSERT_NE(connection, nullptr);
  // What arrives is a TLS hello, not silence: TLS is on.
  const auto hello = connection->ReadRaw(3);
  ASSERT_EQ(hello.size(), 3u);
  EXPECT_EQ(hello[0], 0x16);  // a handshake record
  EXPECT_EQ(hello[1], 0x03);
  connection->Close();
  service->WaitForEvents(1);
  EXPECT_EQ(Shape(service->events()), "C1");
}

}  // namespace
}  // namespace sockhub::testing
