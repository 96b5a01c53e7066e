#!/usr/bin/env bash
# The server benchmark with its comparison, by hand (CI runs the benchmark
# alone and briefly): installs Debian's prosody, ejabberd (with its SQLite
# driver) and libstrophe-dev, builds the release preset, then runs
# vexa_server_bench with every server in three rounds, in an order rotated
# each round: vexa-server with the library (plain TCP and TLS), prosody with
# the passwords in the clear and hashed (prosody-setup.sh), ejabberd with
# SCRAM storage and SQLite (ejabberd-setup.sh), and the relay, the least a
# server of raw sessions can do. It prints one table of medians with their
# ranges, vexa's figures divided by each other server's, and the load
# average. Each server runs from its own configuration and data under a
# scratch directory, on a free loopback port. Extra arguments go to
# vexa_server_bench (--brief for a quick look, --keep to keep the scratch
# directory and the servers' logs, --rounds N, the counts).
#
# The packages' own services are never used: while installing, a
# policy-rc.d keeps them from starting (unless the system has one already),
# and afterwards they are stopped and disabled. ejabberd runs as the
# package's user, and only root can switch to it: run as another user, the
# comparison leaves ejabberd out.
set -euo pipefail
cd "$(dirname "$0")/../.."

./scripts/install-deps.sh
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(prosody ejabberd erlang-p1-sqlite3 sqlite3 libstrophe-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  policy=/usr/sbin/policy-rc.d
  ours=0
  if [ ! -e "$policy" ]; then
    # Exit status 101: no service may be started while we install.
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    ours=1
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" || status=$?
  [ "$ours" -eq 1 ] && $sudo rm -f "$policy"
  [ "${status:-0}" -eq 0 ] || exit "$status"
fi
# Whatever the packages set up to start, stopped and not started again.
for service in prosody ejabberd; do
  $sudo service "$service" stop >/dev/null 2>&1 || true
  if command -v deb-systemd-helper >/dev/null; then
    $sudo deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
  fi
  $sudo update-rc.d "$service" disable >/dev/null 2>&1 || true
done

ejabberd=()
if [ "$(id -u)" -eq 0 ]; then
  ejabberd=(--ejabberd-setup "$PWD/bench/server/ejabberd-setup.sh")
else
  echo "compare-xmpp.sh: not root, so ejabberd is left out (it runs as its own user)" >&2
fi

# Configured again so that the build finds libstrophe and builds the client.
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-8}" --target vexa_server_bench
exec build/release/bin/vexa_server_bench --xmpp --rounds 3 \
  --prosody-setup "$PWD/bench/server/prosody-setup.sh" "${ejabberd[@]}" "$@"
