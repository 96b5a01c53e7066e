#!/usr/bin/env bash
# The server benchmark with its comparison, by hand (CI runs the benchmark
# alone and briefly): installs Debian's prosody and libstrophe-dev, builds the
# release preset, then runs vexa_server_bench with --xmpp, which measures a
# private prosody (configured and filled under a scratch directory by
# prosody-setup.sh, on a free loopback port) with a libstrophe client, then
# vexa-server with the library, and prints one table with both and the
# ratios. Extra arguments go to vexa_server_bench (--brief for a quick look,
# --keep to keep the scratch directory and the servers' logs).
#
# Installing prosody may also start the system's own prosody service on its
# usual ports; the benchmark neither uses nor needs it.
set -euo pipefail
cd "$(dirname "$0")/../.."

./scripts/install-deps.sh
missing=()
for p in prosody libstrophe-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

# Configured again so that the build finds libstrophe and builds the client.
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-8}" --target vexa_server_bench
exec build/release/bin/vexa_server_bench --xmpp \
  --prosody-setup "$PWD/bench/server/prosody-setup.sh" "$@"
