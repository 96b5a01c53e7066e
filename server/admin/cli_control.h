// The commands of vexa-server that ask the running server through its
// control socket (`status`, `sessions`, `kick`), and `broadcast`, which
// stores a message for every user in the database.
#ifndef VEXA_SERVER_ADMIN_CLI_CONTROL_H_
#define VEXA_SERVER_ADMIN_CLI_CONTROL_H_

namespace vexa::server::cli {

// Each takes the whole command line (argv[1] is the command) and returns the
// exit status: 0, 1 on failure, 2 on a usage error.
int Status(int argc, char** argv);
int Sessions(int argc, char** argv);
int Kick(int argc, char** argv);
int BroadcastCommand(int argc, char** argv);

}  // namespace vexa::server::cli

#endif  // VEXA_SERVER_ADMIN_CLI_CONTROL_H_
