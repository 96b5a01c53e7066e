// The command side of the control socket (server/net/control_socket.h): one
// request line to a running server, its one-line JSON reply back, every wait
// bounded. The errors say what the operator can do about them.
#ifndef VEXA_SERVER_ADMIN_CONTROL_CLIENT_H_
#define VEXA_SERVER_ADMIN_CONTROL_CLIENT_H_

#include <chrono>
#include <string>

namespace vexa::server {

// The control socket a server on `database` makes when not told otherwise.
std::string DefaultControlSocket(const std::string& database);

// Sends `request` (one line, without its line feed) to the server on the
// socket at `path` and reads the reply line into *reply. False with *error
// when no server answers there, or it does not answer within `timeout`.
bool AskServer(const std::string& path, const std::string& request, std::string* reply,
               std::string* error, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_CONTROL_CLIENT_H_
