#!/usr/bin/env bash
# The demo: the reference server and two command-line hosts (vexa --json)
# through a whole session, printed as a transcript of both sides.
#
# Installs what is missing (quietly when everything is there), builds the
# Release preset's server, host, library and demo driver, then runs the
# driver: a fresh server database in a temporary directory, the hosts' data
# in build/demo/ (left there, with the history files it prints at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh

log="$root/build/demo-build.log"
mkdir -p "$root/build"
if ! { cmake --preset release && \
       cmake --build --preset release -j "$(nproc)" --target vexa vexa-server vexa-demo; } \
     >"$log" 2>&1; then
  echo "the build failed; the end of $log:" >&2
  tail -30 "$log" >&2
  exit 1
fi

exec "$root/build/release/bin/vexa-demo" --bin "$root/build/release/bin" --work "$root/build/demo"
