// The Windows build of vexa (vexa.exe on the 32-bit vexalogic.dll) under Wine,
// against the Linux server and a Linux vexa: the two become contacts and chat
// both ways, Chinese and a line break included, and the Windows side keeps
// the history. VEXA_WINDOWS_BIN names the folder with vexa.exe and its DLLs
// (scripts/test-all.sh runs this after the MinGW build).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/tools/server_fixture.h"

namespace vexa::cli::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Starting Wine (and its server, the first time) takes a while.
constexpr double kWineStart = 120;

// Every object the host printed, one a line: a failed connection's reason is
// among them.
std::string Printed(const HostProcess& host) {
  std::string out;
  for (const Json& j : host.seen()) out += j.dump() + "\n";
  return out;
}

TEST_F(ServerTest, WindowsAndLinuxHostsChat) {
  const char* bin = std::getenv("VEXA_WINDOWS_BIN");
  ASSERT_TRUE(bin != nullptr && bin[0] != '\0')
      << "set VEXA_WINDOWS_BIN to the MinGW build's bin folder (build/mingw/bin)";
  const std::string exe = (fs::absolute(bin) / "vexa.exe").string();
  ASSERT_TRUE(fs::exists(exe)) << exe;

  drive::HostOptions options;
  options.command = {"wine", exe};
  options.user = kZhang.id;
  options.password = kZhang.password;
  options.data_dir = DataDir(kZhang, "-windows");
  options.env = {"WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
  auto windows = StartHost(options);
  ASSERT_NE(windows, nullptr);
  std::string error;
  const auto ready = windows->ExpectEvent("ready", kWineStart, &error);
  ASSERT_TRUE(ready) << error << "\nvexa.exe printed:\n" << Printed(*windows) << ServerLog();
  EXPECT_EQ((*ready)["user"]["name"], "张三");
  EXPECT_EQ((*ready)["source"], "server");

  auto linux_host = LogIn(kLi);
  ASSERT_NE(linux_host, nullptr);
  MakeContacts(*windows, *linux_host);

  Ok(*windows, "say 1002 来自 Windows: <b>hi</b>\\nsecond line");
  Json heard = Event(*linux_host, "chat");
  EXPECT_EQ(heard["name"], "张三");
  EXPECT_EQ(heard["message"], "来自 Windows: <b>hi</b>\r\nsecond line");

  Ok(*linux_host, "say 1001 来自 Linux 你好");
  Json answer = Event(*windows, "chat");
  EXPECT_EQ(answer["name"], "李四");
  EXPECT_EQ(answer["message"], "来自 Linux 你好");

  // The answer is logged after the host heard of it.
  EXPECT_THAT(
      History(*windows, "1002", 2),
      ElementsAre(
          std::pair<std::string, std::string>{"张三", "来自 Windows: <b>hi</b>\r\nsecond line"},
          std::pair<std::string, std::string>{"李四", "来自 Linux 你好"}));

  Ok(*windows, "quit");
  EXPECT_EQ(windows->WaitForExit(kWineStart), 0);
  Event(*linux_host, "presence", [](const Json& j) { return !j.value("online", true); });
  EXPECT_EQ(linux_host->Finish(kWait), 0);
}

}  // namespace
}  // namespace vexa::cli::testing
