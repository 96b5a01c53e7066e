// Running vexa-server: administration commands to completion, `serve` until
// stopped.
#include "tools/drive/server.h"

#include <signal.h>

#include <fstream>

namespace vexa::drive {

namespace {

constexpr double kAdminSeconds = 30;
constexpr double kStartSeconds = 30;
constexpr double kStopSeconds = 15;

}  // namespace

Server::Server(std::string binary, std::string dir)
    : binary_(std::move(binary)),
      dir_(std::move(dir)),
      database_(dir_ + "/server.db"),
      log_(dir_ + "/server.log"),
      settings_(dir_ + "/sockhub.conf") {}

Server::~Server() {
  if (process_ != nullptr) Kill();
}

bool Server::Admin(std::vector<std::string> args, std::string* error) {
  SpawnOptions options;
  options.argv = {binary_};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdin = false;
  options.pipe_stdout = false;
  options.stderr_path = log_;
  std::unique_ptr<Process> p = Process::Start(options, error);
  if (p == nullptr) return false;
  const std::optional<int> status = p->Wait(In(kAdminSeconds));
  if (status != 0) {
    *error = "vexa-server " + args[0] + " " + (args.size() > 1 ? args[1] : "") +
             (status ? " exited with " + std::to_string(*status) : " did not finish") +
             " (log: " + log_ + ")";
    return false;
  }
  return true;
}

bool Server::AddUser(uint32_t id, const std::string& name, const std::string& password,
                     std::string* error) {
  // The password goes through a file of our own, never the command line.
  const std::string file = dir_ + "/password-" + std::to_string(++admin_runs_);
  std::ofstream(file) << password << "\n";
  const bool ok = Admin({"user", "add", "--db", database_, "--id", std::to_string(id), "--name",
                         name, "--password-file", file},
                        error);
  std::remove(file.c_str());
  return ok;
}

bool Server::SendSystemMessage(uint32_t to, const std::string& text, std::string* error) {
  return Admin({"message", "--db", database_, "--to", std::to_string(to), text}, error);
}

bool Server::Start(std::string* error) {
  // TLS as a desk runs it: a local authority and the server's certificate
  // (made once per directory), and clients whose transport trusts it.
  const std::string pki = dir_ + "/pki";
  if (!std::ifstream(pki + "/server.pem") &&
      !Admin({"tls", "init", "--dir", pki}, error)) {
    return false;
  }
  // ca_file is taken relative to the settings file, which reads the same
  // for a Windows host under Wine.
  std::ofstream(settings_) << "ca_file = pki/ca.pem\n";
  SpawnOptions options;
  options.argv = {binary_, "serve", "--tls-cert", pki + "/server.pem", "--tls-key",
                  pki + "/server.key", "--listen", "127.0.0.1:0", "--db", database_};
  options.pipe_stdin = false;
  options.stderr_path = log_;
  process_ = Process::Start(options, error);
  if (process_ == nullptr) return false;
  const std::optional<std::string> line = process_->ReadLine(In(kStartSeconds));
  const std::string prefix = "listening on ";
  if (!line || line->compare(0, prefix.size(), prefix) != 0) {
    *error = "vexa-server serve did not say where it listens (log: " + log_ + ")";
    process_->Kill();
    process_.reset();
    return false;
  }
  endpoint_ = line->substr(prefix.size());
  return true;
}

int Server::Stop() {
  if (process_ == nullptr) return -1;
  process_->Signal(SIGTERM);
  std::optional<int> status = process_->Wait(In(kStopSeconds));
  if (!status) {
    process_->Kill();
    status = -1;
  }
  process_.reset();
  return *status;
}

void Server::Kill() {
  if (process_ == nullptr) return;
  process_->Kill();
  process_.reset();
}

std::vector<std::string> Server::ClientEnvironment() const {
  return {"SOCKHUB_CONF=" + settings_};
}

}  // namespace vexa::drive
