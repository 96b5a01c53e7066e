// The command line of vexa-server (see `vexa-server --help`).
#ifndef VEXA_SERVER_ADMIN_CLI_H_
#define VEXA_SERVER_ADMIN_CLI_H_

namespace vexa::server {

// Runs the command in argv; returns the process's exit code: 0 done, 1 the
// command failed, 2 a usage error.
int RunCli(int argc, char** argv);

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_CLI_H_
