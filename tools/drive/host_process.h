// vexa --json as its own process, for the demo and the end-to-end tests: send
// it command lines, wait for the JSON objects it prints. Objects that arrive
// while another is awaited are kept, in order, for a later wait; every one is
// also handed to an observer as it is read (the demo prints them).
#ifndef VEXA_TOOLS_DRIVE_HOST_PROCESS_H_
#define VEXA_TOOLS_DRIVE_HOST_PROCESS_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/drive/process.h"

namespace vexa::drive {

using Json = nlohmann::ordered_json;

struct HostOptions {
  // The program and its arguments before ours: {"/path/vexa"}, or
  // {"wine", "C:/path/vexa.exe"} for the Windows build.
  std::vector<std::string> command;
  std::string server;  // HOST:PORT
  uint32_t user = 0;
  std::string password;          // written to a file beside the data directory
  bool password_in_env = false;  // given as VEXA_PASSWORD instead
  std::string data_dir;
  std::vector<std::string> env;  // NAME=value, e.g. Server::ClientEnvironment()
  std::string stderr_path;       // empty: <data_dir>.stderr
};

class HostProcess {
 public:
  static std::unique_ptr<HostProcess> Start(const HostOptions& options, std::string* error);
  ~HostProcess();

  // Called with every object read, in order.
  void set_observer(std::function<void(const Json&)> observer) { observer_ = std::move(observer); }

  // Writes one command line.
  bool Send(const std::string& line);
  // The first kept or new object that matches, taken out of the kept ones;
  // nothing within the time (with a sentence in *error).
  std::optional<Json> Expect(const std::function<bool(const Json&)>& match, double seconds,
                             std::string* error);
  // The next event of that name.
  std::optional<Json> ExpectEvent(const std::string& name, double seconds, std::string* error);
  // Sends a command and waits for its result.
  std::optional<Json> Command(const std::string& line, double seconds, std::string* error);
  // Reads what comes within the time and keeps it; returns how many objects.
  size_t Settle(double seconds);
  // Forgets the kept objects: later waits see only what comes after.
  void Drop() { kept_.clear(); }

  // Closes the input (the end of input means quit) and waits for the exit
  // status; nothing within the time.
  std::optional<int> Finish(double seconds);
  // The exit status once the process ends by itself.
  std::optional<int> WaitForExit(double seconds);

  // Every object read so far, kept or taken.
  const std::vector<Json>& seen() const { return seen_; }
  uint32_t user() const { return user_; }
  pid_t pid() const;

 private:
  HostProcess() = default;
  // Reads one more object into kept_; false at the deadline or the end.
  bool ReadOne(Clock::time_point deadline);

  std::unique_ptr<Process> process_;
  std::function<void(const Json&)> observer_;
  std::deque<Json> kept_;
  std::vector<Json> seen_;
  uint32_t user_ = 0;
};

}  // namespace vexa::drive

#endif  // VEXA_TOOLS_DRIVE_HOST_PROCESS_H_
