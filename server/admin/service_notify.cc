// The service manager's notifications through libsystemd's sd_notify.
#include "server/admin/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>

namespace vexa::server {
namespace {

// sd_notify's failures (no manager, a socket gone) change nothing for the
// server: it serves the same without one.
void Send(const std::string& state) {
  sd_notify(0, state.c_str());
}

}  // namespace

void NotifyReady(const std::string& status) {
  Send("READY=1\nSTATUS=" + status);
}

void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  Send("RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() {
  Send("STOPPING=1\nSTATUS=stopping");
}

}  // namespace vexa::server
