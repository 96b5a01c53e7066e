// The server and host processes of the end-to-end tests of vexa.
#include "tests/tools/server_fixture.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/child_guard.h"

namespace vexa::cli::testing {
namespace {

// A path a host printed, as this process finds it: the Windows build under
// Wine names the Linux root as drive Z: with backslashes.
std::filesystem::path LocalPath(std::string path) {
  if (path.size() >= 3 && (path.compare(0, 3, "Z:\\") == 0 || path.compare(0, 3, "Z:/") == 0)) {
    path.erase(0, 2);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  return path;
}

}  // namespace

const TestUser kZhang = {1001, "张三", "zhang-password"};
const TestUser kLi = {1002, "李四", "li-password"};
const TestUser kWang = {1003, "王五", "wang-password"};

void ServerTest::SetUp() {
  // The server's input is /dev/null and it has a process group of its own:
  // nothing would end it if this process aborted before the fixture's
  // destructors ran.
  vexa::testing::KillChildrenOnFatalSignal();
  dir_ = std::make_unique<drive::TempDir>("vexa-test");
  ASSERT_FALSE(dir_->path().empty());
  server_ = std::make_unique<drive::Server>(VEXA_SERVER_BIN, dir_->path());
  std::string error;
  for (const TestUser& u : {kZhang, kLi, kWang}) {
    ASSERT_TRUE(server_->AddUser(u.id, u.name, u.password, &error)) << error;
  }
  ASSERT_TRUE(server_->Start(&error)) << error;
}

std::string ServerTest::DataDir(const TestUser& user, const std::string& tag) const {
  return dir_->path() + "/host-" + std::to_string(user.id) + tag;
}

std::string ServerTest::ServerLog() const {
  return server_->Log();
}

std::unique_ptr<HostProcess> ServerTest::StartHost(drive::HostOptions options) {
  if (options.command.empty()) options.command = {VEXA_BIN};
  if (options.server.empty()) options.server = server_->endpoint();
  const auto env = server_->ClientEnvironment();
  options.env.insert(options.env.end(), env.begin(), env.end());
  std::string error;
  std::unique_ptr<HostProcess> host = HostProcess::Start(options, &error);
  EXPECT_NE(host, nullptr) << error;
  return host;
}

std::unique_ptr<HostProcess> ServerTest::StartHost(const TestUser& user, const std::string& tag,
                                                   std::vector<std::string> command) {
  drive::HostOptions options;
  options.command = std::move(command);
  options.user = user.id;
  options.password = user.password;
  options.data_dir = DataDir(user, tag);
  return StartHost(options);
}

std::unique_ptr<HostProcess> ServerTest::LogIn(const TestUser& user, const std::string& tag) {
  std::unique_ptr<HostProcess> host = StartHost(user, tag);
  if (host != nullptr) Event(*host, "ready");
  return host;
}

void ServerTest::MakeContacts(HostProcess& asking, HostProcess& answering) {
  Ok(asking, "add " + std::to_string(answering.user()));
  Event(answering, "contact_request");
  Ok(answering, "accept " + std::to_string(asking.user()));
  Event(asking, "contact_updated");
  Event(answering, "contact_updated");
}

Json ServerTest::Run(HostProcess& host, const std::string& line) {
  std::string error;
  std::optional<Json> result = host.Command(line, kWait, &error);
  if (!result) {
    ADD_FAILURE() << error << "\nserver log:\n" << ServerLog();
    return Json::object();
  }
  return *result;
}

Json ServerTest::Ok(HostProcess& host, const std::string& line) {
  Json result = Run(host, line);
  EXPECT_EQ(result.value("ok", false), true) << line << ": " << result.dump();
  return result;
}

Json ServerTest::Refused(HostProcess& host, const std::string& line, const std::string& says) {
  Json result = Run(host, line);
  EXPECT_EQ(result.value("ok", true), false) << line << ": " << result.dump();
  const std::string error = result.value("error", "");
  EXPECT_NE(error.find(says), std::string::npos)
      << line << ": \"" << error << "\" lacks \"" << says << "\"";
  return result;
}

Json ServerTest::Event(HostProcess& host, const std::string& name,
                       const std::function<bool(const Json&)>& also) {
  std::string error;
  std::optional<Json> found =
      host.Expect([&](const Json& j) { return j.value("event", "") == name && (!also || also(j)); },
                  kWait, &error);
  if (!found) {
    ADD_FAILURE() << error << " (waiting for " << name << ")\nserver log:\n" << ServerLog();
    return Json::object();
  }
  return *found;
}

ServerTest::HistoryEntries ServerTest::History(HostProcess& host, const std::string& peer,
                                               size_t count) {
  HistoryEntries entries;
  const drive::Clock::time_point deadline = drive::In(kWait);
  do {
    const Json history = Ok(host, "history " + peer);
    entries.clear();
    for (const Json& e : history.value("entries", Json::array())) {
      entries.emplace_back(e.value("name", ""), e.value("message", ""));
    }
    EXPECT_TRUE(std::filesystem::exists(LocalPath(history.value("path", "")))) << history.dump();
    if (entries.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (drive::Clock::now() < deadline);
  return entries;
}

}  // namespace vexa::cli::testing
