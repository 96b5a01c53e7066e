// Running vexa-server: administration commands to completion, `serve` until
// stopped.
#include "tools/drive/server.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace vexa::drive {

namespace {

constexpr double kAdminSeconds = 30;
constexpr double kStartSeconds = 30;

}  // namespace

Server::Server(std::string binary, std::string dir)
    : binary_(std::move(binary)),
      dir_(std::move(dir)),
      database_(dir_ + "/server.db"),
      log_(dir_ + "/server.log"),
      pki_(dir_ + "/pki"),
      settings_(dir_ + "/sockhub.conf") {}

Server::~Server() {
  if (process_ != nullptr) Kill();
}

bool Server::Admin(std::vector<std::string> args, std::string* error) {
  SpawnOptions options;
  options.argv = {binary_};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdin = false;
  options.stderr_path = log_;
  std::unique_ptr<Process> p = Process::Start(options, error);
  if (p == nullptr) return false;
  // What a command prints (the files `tls init` wrote) goes to the log with
  // its errors: a driver says in its own words what it did.
  const Clock::time_point deadline = In(kAdminSeconds);
  {
    std::ofstream log(log_, std::ios::app);
    while (const std::optional<std::string> line = p->ReadLine(deadline)) log << *line << "\n";
  }
  const std::optional<int> status = p->Wait(deadline);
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

bool Server::InitTls(std::string* error) {
  if (tls_ready_) return true;
  // A directory's authority is made once: a server started again in it keeps
  // its certificate, and its clients their trust.
  if (!std::ifstream(pki_ + "/server.pem") && !Admin({"tls", "init", "--dir", pki_}, error)) {
    return false;
  }
  // ca_file is taken relative to the settings file, which reads the same
  // for a Windows host under Wine.
  std::ofstream settings(settings_);
  settings << "ca_file = pki/ca.pem\n";
  if (!settings.flush()) {
    *error = "cannot write " + settings_;
    return false;
  }
  tls_ready_ = true;
  return true;
}

bool Server::Start(std::string* error, const std::vector<std::string>& extra) {
  if (process_ != nullptr) {
    *error = "vexa-server is running already";
    return false;
  }
  // TLS as a desk runs it: a local authority and the server's certificate,
  // and clients whose transport trusts it.
  if (!InitTls(error)) return false;
  SpawnOptions options;
  options.argv = {binary_,      "serve",
                  "--tls-cert", pki_ + "/server.pem",
                  "--tls-key",  pki_ + "/server.key",
                  "--listen",   "127.0.0.1:0",
                  "--db",       database_};
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  options.pipe_stdin = false;
  options.stderr_path = log_;
  process_ = Process::Start(options, error);
  if (process_ == nullptr) return false;
  const std::optional<std::string> line = process_->ReadLine(In(kStartSeconds));
  const std::string prefix = "listening on 127.0.0.1:";
  const int port = line && line->compare(0, prefix.size(), prefix) == 0
                       ? std::atoi(line->c_str() + prefix.size())
                       : 0;
  if (port <= 0 || port > 65535) {
    *error = "vexa-server serve did not say where it listens" +
             (line ? " (it said \"" + *line + "\")" : std::string()) + " (log: " + log_ + ")";
    process_->Kill();
    process_.reset();
    return false;
  }
  endpoint_ = line->substr(std::string("listening on ").size());
  port_ = static_cast<uint16_t>(port);
  return true;
}

int Server::Stop(int signal, double seconds) {
  if (process_ == nullptr) return -1;
  process_->Signal(signal);
  std::optional<int> status = process_->Wait(In(seconds));
  if (!status) {
    // Said in the log, which a failing test shows: what the server was
    // doing when it would not stop.
    std::ofstream(log_, std::ios::app) << "vexa-server did not stop within " << seconds
                                       << " s of signal " << signal << "; its state:\n"
                                       << process_->Describe();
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

std::string Server::Log() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Server::ClientEnvironment() const {
  return {"SOCKHUB_CONF=" + settings_};
}

void Server::UseClientEnvironment() const {
  for (const std::string& entry : ClientEnvironment()) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

}  // namespace vexa::drive
