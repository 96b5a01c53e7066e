#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick and silent
# when everything is already there.
set -euo pipefail

# Each for something the build or the tests use today, by its release-free
# name where Debian has one (libclang-rt-dev follows the default clang).
packages=(
  cmake ninja-build g++ clang libclang-rt-dev
  libssl-dev libasio-dev googletest libbenchmark-dev libsqlite3-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
)
# The host developer's kit: pkg-config for the install test, nlohmann-json for
# vexa-dump's JSON, tshark, tcpdump and iproute2 for the dissector's capture
# test, python3 for small test peers.
packages+=(pkg-config nlohmann-json3-dev tshark tcpdump iproute2 python3)
# The command-line host and its tests: libedit for line editing, tmux to type
# at it as a person would, Chromium and a CJK font to look at the history
# pages (Chinese shows as boxes without the font).
packages+=(libedit-dev tmux chromium fonts-wqy-zenhei)
# The server's settings file (toml11, header-only), its notifications to
# systemd (libsystemd).
packages+=(libtoml11-dev libsystemd-dev)
# serve --metrics: prometheus-cpp's pull exposer, over civetweb (which it
# depends on; named for the health endpoint's request callback).
packages+=(prometheus-cpp-dev libcivetweb-dev)
# TLS: Wine's Schannel runs on GnuTLS, which the 32-bit Windows tests need in
# its i386 build (wine32 only suggests it).
packages+=(libgnutls30:i386)
# The PostgreSQL backend: libpq to build, the server programs for the tests'
# private instances (scripts/pg-test-instance.sh). The packaged cluster this
# installs is never used.
packages+=(libpq-dev postgresql-15)
# The cluster harness (scripts/cluster/): the NATS servers, the balancer,
# nftables to cut a node off inside its namespace, curl for the NATS
# servers' monitoring. Their packaged services are never started (below).
packages+=(nats-server haproxy nftables curl)
# The packages whose service must not run: the harness starts its own.
no_service=(haproxy nats-server)

# services_off: the packaged services of no_service neither enabled for the
# next boot nor running under a service manager. Quick when they are not.
services_off() {
  local unit sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  command -v systemctl >/dev/null || return 0
  for unit in "${no_service[@]}"; do
    if [ -e "/etc/systemd/system/multi-user.target.wants/$unit.service" ]; then
      $sudo systemctl disable "$unit.service" >/dev/null 2>&1 || true
    fi
    if [ -d /run/systemd/system ] && systemctl is-active -q "$unit.service" 2>/dev/null; then
      $sudo systemctl stop "$unit.service" || true
    fi
  done
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  services_off
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# wine32 is an i386 package.
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
$sudo apt-get update -q
# tshark asks whether non-root users may capture; the answer is no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
# No service starts during the install: invoke-rc.d asks policy-rc.d, and
# 101 means "not allowed". One already in place is left as it is.
policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi
status=0
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" || status=$?
[ -z "$policy" ] || $sudo rm -f "$policy"
[ "$status" -eq 0 ] || exit "$status"

# Debian's postgresql-15 makes a default cluster ("15 main") and, where the
# machine lets packages start services (no policy-rc.d refusing them), starts
# it and enables it at boot. The tests run private instances only, so a
# cluster this install started is stopped again and kept from starting at
# boot, the Debian way; an operator's own clusters were running before and
# are left as they are.
if printf '%s\n' "${missing[@]}" | grep -qx postgresql-15; then
  if [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now postgresql >/dev/null 2>&1 || true
  fi
  if [ -f /etc/postgresql/15/main/start.conf ]; then
    $sudo pg_ctlcluster 15 main stop >/dev/null 2>&1 || true
    echo manual | $sudo tee /etc/postgresql/15/main/start.conf >/dev/null
    echo "install-deps: stopped the packaged PostgreSQL cluster 15/main and set it to start manually"
  fi
fi
services_off
