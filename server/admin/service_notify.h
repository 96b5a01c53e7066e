// What the server tells a service manager that started it with
// Type=notify (systemd, through sd_notify): ready once listening, reloading
// around SIGHUP, stopping on SIGTERM. Where NOTIFY_SOCKET is unset (the
// server started by hand or by a test) each call does nothing. Safe from
// any thread; none blocks for long (one datagram).
#ifndef VEXA_SERVER_ADMIN_SERVICE_NOTIFY_H_
#define VEXA_SERVER_ADMIN_SERVICE_NOTIFY_H_

#include <string>

namespace vexa::server {

// READY=1, with `status` as the STATUS= line the manager shows.
void NotifyReady(const std::string& status);
// RELOADING=1 with the MONOTONIC_USEC of now, as systemd wants it for a
// reload it can tell from the next; NotifyReady follows when it is done.
void NotifyReloading();
// STOPPING=1: the shutdown has begun.
void NotifyStopping();

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_SERVICE_NOTIFY_H_
