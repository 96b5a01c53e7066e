// vexa-server: the reference server and its administration commands.
#include "server/admin/cli.h"

int main(int argc, char** argv) {
  return vexa::server::RunCli(argc, argv);
}
