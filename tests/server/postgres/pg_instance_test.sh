#!/usr/bin/env bash
# scripts/pg-test-instance.sh on its own: an instance that accepts
# connections on loopback and on its socket, is gone with its directory after
# stop (twice is harmless), starts again after a crash with what it had
# committed, is removed by the watchdog when the watched
# process is killed, and a directory the script did not make is left alone.
#
# usage: pg_instance_test.sh PG_TEST_INSTANCE_SCRIPT
set -uo pipefail
script=$1
bindir=${VEXA_PG_BINDIR:-/usr/lib/postgresql/15/bin}
failed=0
fail() { echo "FAIL: $*"; failed=1; }
field() { sed -n "s/^$1=//p" <<<"$2"; }
# gone DIR PORT: within 30 s the directory is removed and the port is free.
gone() {
  local i
  for i in $(seq 60); do
    if [ ! -e "$1" ] && ! "$bindir/pg_isready" -q -h 127.0.0.1 -p "$2"; then return 0; fi
    sleep 0.5
  done
  return 1
}

# Started, reachable both ways, stopped and removed.
out=$("$script" start) || fail "start: $out"
dir=$(field dir "$out")
port=$(field port "$out")
[ -d "$dir/data" ] || fail "no data directory in '$dir'"
[ "$port" != 5432 ] || fail "the packaged cluster's port"
"$bindir/psql" -X -q -tA -h 127.0.0.1 -p "$port" -U postgres -c 'SELECT 1' >/dev/null ||
  fail "no answer on 127.0.0.1:$port"
"$bindir/psql" -X -q -tA -h "$dir" -p "$port" -U postgres -c 'SELECT 1' >/dev/null ||
  fail "no answer on the socket in $dir"
if [ "$(id -u)" -eq 0 ]; then
  owner=$(ps -o user= -p "$(head -1 "$dir/data/postmaster.pid")")
  [ "$owner" = postgres ] || fail "the server runs as '$owner'"
fi
# A crash (immediate) and a start again on the same port: what was
# committed is there after recovery.
psql_() { "$bindir/psql" -X -q -tA -h 127.0.0.1 -p "$port" -U postgres "$@"; }
psql_ -c 'CREATE TABLE kept (x int); INSERT INTO kept VALUES (7)' || fail "a table"
"$script" halt "$dir" immediate || fail "halt immediate"
"$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" && fail "still accepting after halt immediate"
"$script" resume "$dir" || fail "resume"
[ "$(psql_ -c 'SELECT x FROM kept')" = 7 ] || fail "the committed row is gone after resume"
"$script" halt "$dir" sideways && fail "halt took an unknown mode"
"$script" halt "$dir"
"$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" && fail "still accepting after halt"
[ -d "$dir" ] || fail "halt removed the directory"
"$script" stop "$dir" || fail "stop after halt"
"$script" stop "$dir" || fail "a second stop"
gone "$dir" "$port" || fail "$dir or its server still there after stop"

# The watched process is killed: the watchdog removes everything.
sleep 300 &
watched=$!
out=$("$script" start --watch "$watched") || fail "start --watch: $out"
dir=$(field dir "$out")
port=$(field port "$out")
"$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" || fail "not accepting while watched"
kill -KILL "$watched"
wait "$watched" 2>/dev/null
gone "$dir" "$port" || { fail "the watchdog left $dir or its server"; "$script" stop "$dir"; }

# A directory the script did not make survives stop.
mine=$(mktemp -d)
touch "$mine/keep"
"$script" stop "$mine"
[ -f "$mine/keep" ] || fail "stop removed a directory that is not an instance"
rm -rf "$mine"

[ "$failed" -eq 0 ] && echo "pg-test-instance.sh: all cases passed"
exit "$failed"
