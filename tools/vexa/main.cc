// vexa, the command-line host: loads the messenger library by name, connects,
// logs in, and then prints events and runs commands until quit or the end of
// input. See Usage() in options.cc for the command line.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tools/secret/secret_input.h"
#include "tools/text/arguments.h"
#include "tools/vexa/console.h"
#include "tools/vexa/endpoint.h"
#include "tools/vexa/host.h"
#include "tools/vexa/library.h"
#include "tools/vexa/options.h"
#include "tools/vexa/password.h"
#include "tools/vexa/sink.h"
#include "tools/vexa/terminal.h"

namespace vexa::cli {
namespace {

class JsonOutput final : public Output {
 public:
  void Emit(const Report& report) override { WriteOut(JsonLine(report)); }
};

// Text for people; on a colour terminal, a chat message's sender stands out,
// a refusal is red and a connection's trouble yellow. Colour goes around the
// report's text, which is terminal-safe already.
class TextOutput final : public Output {
 public:
  TextOutput(Console* console, bool colour) : console_(console), colour_(colour) {}
  void Emit(const Report& report) override {
    if (!colour_) {
      console_->Show(report.text);
      return;
    }
    const std::string event = report.json.value("event", "");
    std::string text = report.text;
    if (report.json.value("ok", true) == false) {
      text = "\033[31m" + text + "\033[0m";
    } else if (event == "chat") {
      // "[12:34] 1002 李四: ..." with the time dim and the sender bold.
      const size_t time_end = text.find("] ");
      const size_t sender_end = text.find(": ", time_end == std::string::npos ? 0 : time_end);
      if (time_end != std::string::npos && sender_end != std::string::npos) {
        text = "\033[2m" + text.substr(0, time_end + 1) + "\033[0m \033[1;36m" +
               text.substr(time_end + 2, sender_end - time_end - 2) + "\033[0m" +
               text.substr(sender_end);
      }
    } else if (event == "connection" && report.json.value("state", "") != "connected") {
      text = "\033[33m" + text + "\033[0m";
    }
    console_->Show(text);
  }

 private:
  Console* console_;
  bool colour_;
};

// Colours where the terminal has them and nobody said no.
bool UseColour(const Options& options) {
  if (options.no_color || !StdoutIsTerminal()) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && no_color[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// A failure before the session starts: a sentence on standard error and, for
// scripts, a JSON line on standard output.
int Fail(bool json, int code, const std::string& why) {
  WriteErr("vexa: " + why + "\n");
  if (json) WriteOut(JsonLine(EventReport("fatal", Json{{"exit_code", code}}, why)));
  return code;
}

int Run(int argc, char** argv) {
  // Before any secret is read: no core file shall hold it.
  DisableCoreDumps();
  SetUpTextEncoding();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<Options> parsed = ParseOptions(args, &error);
  if (!parsed) {
    WriteErr("vexa: " + error + " (see `vexa --help`)\n");
    return 2;
  }
  const Options& options = *parsed;
  if (options.version) {
    WriteOut(std::string("vexa ") + VEXA_VERSION + "\n");
    return 0;
  }
  if (options.help) {
    WriteOut(Usage());
    return 0;
  }
  const bool json = options.json;

  const std::optional<uint32_t> address = ResolveIpv4(options.host, &error);
  if (!address) return Fail(json, 1, error);

  CreateVexaLogicFn create =
      LoadVexaLibrary(options.library.empty() ? DefaultLibraryName() : options.library, &error);
  if (create == nullptr) return Fail(json, 1, error);

  // Read before moving to the data directory: a relative file name is the
  // user's, from where vexa was started.
  std::optional<std::string> password =
      ObtainPassword(options.password_file, options.user_id, SystemPasswordSources(), &error);
  if (!password) return Fail(json, 1, error);

  // The library keeps its files below the current directory.
  std::string data_dir = options.data_dir.empty() ? DefaultDataDir() : options.data_dir;
  if (data_dir.empty()) data_dir = ".";
  std::error_code ec;
  const std::filesystem::path start_dir = std::filesystem::current_path(ec);
  std::filesystem::create_directories(data_dir, ec);
  std::filesystem::current_path(data_dir, ec);
  if (ec) return Fail(json, 1, "cannot use the data directory " + data_dir + ": " + ec.message());

  IVexaClient* client = create();
  if (client == nullptr) return Fail(json, 1, "the library could not create its client");
  // The sink and its inbox live as long as the client: to the process's end.
  Inbox* inbox = new Inbox;
  Sink* sink = new Sink(client->GetLogicManager(), inbox);
  if (!client->Initialize(sink)) return Fail(json, 1, "the transport gave the library no socket");

  HostSettings settings;
  settings.address = *address;
  settings.port = options.port;
  settings.user_id = options.user_id;
  settings.password = std::move(*password);
  settings.server_text = options.host + ":" + std::to_string(options.port);
  settings.start_dir = text::PathToUtf8(start_dir);
  secret::Wipe(&*password);  // moved from: what a short one left in place
  if (SockhubLastFailureFn report = FindTransportFailureReport()) {
    settings.transport_failure = [report]() -> std::optional<TransportFailure> {
      char text[512];
      TransportFailure failure;
      failure.reason = report(text, sizeof(text));
      failure.text = text;
      return failure;
    };
  }

  std::unique_ptr<Console> console;
  if (!json && StdinIsTerminal() && StdoutIsTerminal()) {
    console = MakeEditingConsole(inbox, std::to_string(options.user_id) + "> ", "vexa-history");
  }
  if (console == nullptr) console = MakePlainConsole(inbox);
  std::unique_ptr<Output> output;
  if (json) {
    output = std::make_unique<JsonOutput>();
  } else {
    output = std::make_unique<TextOutput>(console.get(), UseColour(options));
  }

  Host host(client, std::move(settings), output.get());
  console->SetCompleter([&host](const std::string& before) { return host.Complete(before); });
  secret::Wipe(&settings.password);
  if (host.Start()) {
    while (!host.finished()) {
      console->Wait(inbox, host.deadline());
      for (InboxItem& item : inbox->TakeAll()) {
        host.Handle(std::move(item));
        if (host.finished()) break;
      }
      host.CheckDeadline(Host::Clock::now());
      console->SetPrompt(host.Prompt());
    }
  }
  console->Close();
  return host.exit_code();
}

}  // namespace
}  // namespace vexa::cli

int main(int argc, char** argv) {
  return vexa::cli::Run(argc, argv);
}
