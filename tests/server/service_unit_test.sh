#!/usr/bin/env bash
# The service unit (server/dist/vexa-server.service.in) as systemd reads it:
# `systemd-analyze verify` must pass it without a word, with ExecStart
# pointing at the built server. A copy with a misspelt setting and one whose
# program is missing must be reported, so a verify that says nothing proves
# something. Exits 77 (a skip for CTest) where systemd-analyze is missing.
#
# usage: service_unit_test.sh UNIT_TEMPLATE SERVER_BINARY
set -uo pipefail
template=$1
server=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# verify NAME EXPECT_CLEAN SED_SCRIPT: the unit made from the template with
# the server's path and the edit, verified; clean (0) or reported (1).
verify() {
  local name=$1 clean=$2 edit=$3 out status
  sed -e "s|@VEXA_SERVER_PATH@|$server|" -e "$edit" "$template" >"$work/$name"
  out=$(cd "$work" && systemd-analyze verify "./$name" 2>&1)
  status=$?
  if [ "$clean" -eq 0 ] && { [ "$status" -ne 0 ] || [ -n "$out" ]; }; then
    echo "FAIL: $name: systemd-analyze verify said (exit $status):"; echo "$out"; failed=1
  elif [ "$clean" -eq 1 ] && [ "$status" -eq 0 ] && [ -z "$out" ]; then
    echo "FAIL: $name: a broken unit passed verify without a word"; failed=1
  else
    echo "ok: $name"
  fi
}

verify vexa-server.service 0 ""
verify vexa-misspelt.service 1 "s/^ProtectSystem=/ProtectSytem=/"
verify vexa-missing.service 1 "s|^ExecStart=[^ ]*|ExecStart=$work/absent|"

exit "$failed"
