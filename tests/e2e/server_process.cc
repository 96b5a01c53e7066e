// Child processes through tools/drive's Process (posix_spawn, safe in a
// process that has threads; pipes read against a deadline), their statuses
// as these tests read them.
#include "tests/e2e/server_process.h"

#include <signal.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "tools/drive/process.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

// tools/drive reports a death by a signal as 128 + the signal, as a shell
// does; these tests read it as -signal (our programs exit only 0, 1 or 2).
int AsTestStatus(int status) {
  return status > 128 ? -(status - 128) : status;
}

// Waits for the end until the deadline, then kills; the status as above.
int WaitOrKill(drive::Process& process, drive::Clock::time_point deadline) {
  std::optional<int> status = process.Wait(deadline);
  if (!status) {
    process.Kill();
    status = process.Wait(drive::Clock::now());
  }
  return AsTestStatus(status.value_or(-1));
}

}  // namespace

int RunProgram(const std::vector<std::string>& command, const std::string& input, std::string* out,
               std::string* err) {
  // Standard error goes to a file of its own, read back at the end.
  drive::TempDir scratch("vexa-run");
  drive::SpawnOptions options;
  options.argv = command;
  options.stderr_path = scratch.path() + "/stderr";
  std::string error;
  std::unique_ptr<drive::Process> process = drive::Process::Start(options, &error);
  if (process == nullptr) return -1;
  // Small inputs fit the pipe; the child reads them at its own pace, or not
  // at all.
  if (!input.empty()) process->Write(input);
  process->CloseInput();
  const drive::Clock::time_point deadline = drive::In(60);
  const std::string output = process->ReadToEnd(deadline);
  const int status = WaitOrKill(*process, deadline + std::chrono::seconds(5));
  if (out != nullptr) *out = output;
  if (err != nullptr) {
    std::ifstream file(options.stderr_path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    *err = text.str();
  }
  return status;
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) Stop(SIGKILL);
}

bool ChildProcess::Start(const std::vector<std::string>& command) {
  drive::SpawnOptions options;
  options.argv = command;
  std::string error;
  process_ = drive::Process::Start(options, &error);
  return process_ != nullptr;
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return false;
  std::optional<std::string> got = process_->ReadLine(drive::Clock::now() + timeout);
  if (!got) return false;
  *line = std::move(*got);
  return true;
}

bool ChildProcess::WaitForLine(const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto deadline = drive::Clock::now() + timeout;
  std::string line;
  while (ReadLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - drive::Clock::now()))) {
    if (line == wanted) return true;
  }
  return false;
}

int ChildProcess::Stop(int signal) {
  if (process_ == nullptr) return -1;
  // The signal before the end of input: a child that leaves at the end of its
  // input could otherwise exit 0 before the signal reaches it.
  if (signal != 0) process_->Signal(signal);
  process_->CloseInput();
  const int status = WaitOrKill(*process_, drive::In(20));
  process_.reset();
  return status;
}

ServerProcess::ServerProcess(fs::path dir) : server_(VEXA_SERVER_BIN, dir.string()) {}

int ServerProcess::Admin(std::vector<std::string> args, const std::string& input, std::string* out,
                         std::string* err) {
  args.insert(args.begin(), VEXA_SERVER_BIN);
  args.push_back("--db");
  args.push_back(server_.database());
  return RunProgram(args, input, out, err);
}

bool ServerProcess::AddUser(uint32_t id, const std::string& name, const std::string& password) {
  std::string error;
  if (server_.AddUser(id, name, password, &error)) return true;
  std::cerr << error << "\n";
  return false;
}

bool ServerProcess::InitTls() {
  std::string error;
  if (server_.InitTls(&error)) return true;
  std::cerr << "tls init: " << error << "\n" << server_.Log();
  return false;
}

bool ServerProcess::Start(const std::vector<std::string>& extra) {
  first_line_.clear();
  return server_.Start(&first_line_, extra);
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!server_.running()) return -1;
  const int status = server_.Stop(signal, std::chrono::duration<double>(timeout).count());
  if (status == -1) return -1000;
  return AsTestStatus(status);
}

}  // namespace vexa::testing
