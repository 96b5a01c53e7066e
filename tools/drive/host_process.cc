// Driving vexa --json through its pipes.
#include "tools/drive/host_process.h"

#include <sys/stat.h>

#include <fstream>

namespace vexa::drive {

std::unique_ptr<HostProcess> HostProcess::Start(const HostOptions& options, std::string* error) {
  SpawnOptions spawn;
  spawn.argv = options.command;
  spawn.argv.insert(spawn.argv.end(),
                    {"--json", "--server", options.server, "--user", std::to_string(options.user),
                     "--data-dir", options.data_dir});
  spawn.env = options.env;
  if (options.password_in_env) {
    spawn.env.push_back("VEXA_PASSWORD=" + options.password);
  } else {
    const std::string password_file = options.data_dir + ".password";
    std::ofstream out(password_file, std::ios::trunc);
    out << options.password << "\n";
    if (!out) {
      *error = "cannot write " + password_file;
      return nullptr;
    }
    ::chmod(password_file.c_str(), 0600);
    spawn.argv.insert(spawn.argv.end(), {"--password-file", password_file});
  }
  spawn.stderr_path =
      options.stderr_path.empty() ? options.data_dir + ".stderr" : options.stderr_path;
  std::unique_ptr<HostProcess> host(new HostProcess);
  host->user_ = options.user;
  host->process_ = Process::Start(spawn, error);
  if (host->process_ == nullptr) return nullptr;
  return host;
}

HostProcess::~HostProcess() = default;

bool HostProcess::Send(const std::string& line) {
  return process_->Write(line + "\n");
}

bool HostProcess::ReadOne(Clock::time_point deadline) {
  for (;;) {
    const std::optional<std::string> line = process_->ReadLine(deadline);
    if (!line) return false;
    Json object = Json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded() || !object.is_object()) {
      // Not ours to understand; keep it visible.
      object = Json{{"unparsed", *line}};
    }
    seen_.push_back(object);
    if (observer_) observer_(object);
    kept_.push_back(std::move(object));
    return true;
  }
}

std::optional<Json> HostProcess::Expect(const std::function<bool(const Json&)>& match,
                                        double seconds, std::string* error) {
  const auto deadline = In(seconds);
  size_t looked = 0;
  for (;;) {
    for (; looked < kept_.size(); ++looked) {
      if (match(kept_[looked])) {
        Json found = std::move(kept_[looked]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(looked));
        return found;
      }
    }
    if (!ReadOne(deadline)) {
      *error = "host " + std::to_string(user_) + ": nothing matching within " +
               std::to_string(seconds) + " s" +
               (process_->output_ended() ? " (its output ended)" : "");
      return std::nullopt;
    }
  }
}

std::optional<Json> HostProcess::ExpectEvent(const std::string& name, double seconds,
                                             std::string* error) {
  auto found = Expect([&](const Json& j) { return j.value("event", "") == name; }, seconds, error);
  if (!found) *error += " (waiting for the event " + name + ")";
  return found;
}

std::optional<Json> HostProcess::Command(const std::string& line, double seconds,
                                         std::string* error) {
  if (!Send(line)) {
    *error = "host " + std::to_string(user_) + ": cannot write \"" + line + "\"";
    return std::nullopt;
  }
  auto found = Expect([](const Json& j) { return j.contains("command"); }, seconds, error);
  if (!found) *error += " (waiting for the result of \"" + line + "\")";
  return found;
}

size_t HostProcess::Settle(double seconds) {
  const auto deadline = In(seconds);
  size_t n = 0;
  while (ReadOne(deadline)) ++n;
  return n;
}

std::optional<int> HostProcess::Finish(double seconds) {
  process_->CloseInput();
  return WaitForExit(seconds);
}

std::optional<int> HostProcess::WaitForExit(double seconds) {
  const auto deadline = In(seconds);
  // Read what is left so the process never blocks on a full pipe.
  while (ReadOne(deadline)) {
  }
  return process_->Wait(deadline);
}

pid_t HostProcess::pid() const {
  return process_ != nullptr ? process_->pid() : -1;
}

}  // namespace vexa::drive
