// The command line shared by the benchmark's clients (vexa_bench_host and
// xmpp_bench_client), which the server benchmark drives alike:
//   --port P --user ID --password-file F [--domain D]
//   login --reps R --contacts N  |  peer --to PEER
#ifndef VEXA_BENCH_SERVER_CLIENT_OPTIONS_H_
#define VEXA_BENCH_SERVER_CLIENT_OPTIONS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/server/bench_util.h"

namespace vexa::bench {

struct ClientOptions {
  uint16_t port = 0;
  uint32_t user = 0;
  std::string password;
  std::string domain = "localhost";  // XMPP only
  std::string role;                  // "login" or "peer"
  uint32_t reps = 1;
  uint32_t contacts = 0;
  uint32_t to = 0;
};

// Parses the command line; prints the usage and exits with 2 on an error.
inline ClientOptions ParseClientOptions(int argc, char** argv, const char* program) {
  ClientOptions o;
  const auto usage = [program](const std::string& error) {
    std::fprintf(stderr,
                 "%s: %s\nusage: %s --port P --user ID --password-file F [--domain D]\n"
                 "       (login --reps R --contacts N | peer --to PEER)\n",
                 program, error.c_str(), program);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "login" || arg == "peer") {
      o.role = arg;
      continue;
    }
    if (i + 1 >= argc) usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--port") {
      o.port = uint16_t(std::stoul(value));
    } else if (arg == "--user") {
      o.user = uint32_t(std::stoul(value));
    } else if (arg == "--password-file") {
      o.password = FirstLine(value);
    } else if (arg == "--domain") {
      o.domain = value;
    } else if (arg == "--reps") {
      o.reps = uint32_t(std::stoul(value));
    } else if (arg == "--contacts") {
      o.contacts = uint32_t(std::stoul(value));
    } else if (arg == "--to") {
      o.to = uint32_t(std::stoul(value));
    } else {
      usage("unknown argument " + arg);
    }
  }
  // A login block holds at most 63 password bytes and their NUL.
  if (o.port == 0 || o.user == 0 || o.password.empty() || o.password.size() > 63 ||
      o.role.empty() || (o.role == "peer" && o.to == 0)) {
    usage("incomplete arguments");
  }
  return o;
}

}  // namespace vexa::bench

#endif  // VEXA_BENCH_SERVER_CLIENT_OPTIONS_H_
