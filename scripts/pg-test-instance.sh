#!/usr/bin/env bash
# A private PostgreSQL for one test: a cluster made by initdb in a temporary
# directory, served on a free loopback port with its Unix socket in that same
# directory, never the packaged cluster. PostgreSQL refuses to run as root, so
# under root (as in CI) the server runs as the unprivileged `postgres` user and
# the directory is handed to it.
#
# usage:
#   pg-test-instance.sh start [--watch PID]
#       Makes and starts an instance (on VEXA_PG_LISTEN when set, an address
#       of a network namespace it runs in, else on 127.0.0.1); prints `dir=DIR`, `port=PORT` and
#       `conninfo=...` lines on stdout once it accepts connections (at most
#       60 s), or fails having removed everything. With --watch, a watchdog
#       in its own session stops the instance and removes the directory when
#       process PID ends, so a test that is killed leaves nothing behind.
#   pg-test-instance.sh stop DIR
#       Stops the instance in DIR (pg_ctl stop -m fast, then SIGKILL of what
#       is left), ends its watchdog and removes DIR. Safe to call twice.
#   pg-test-instance.sh halt DIR [immediate]
#       Stops the server in DIR but keeps the directory (a test of a lost
#       server); `stop` still removes it afterwards. With `immediate`, as a
#       crash would (pg_ctl -m immediate: no checkpoint, recovery at the next
#       start).
#   pg-test-instance.sh resume DIR
#       Starts the halted server in DIR again on its port (bounded: 60 s).
set -euo pipefail

bindir=${VEXA_PG_BINDIR:-/usr/lib/postgresql/15/bin}

# as_pg CMD...: CMD as the user the server runs as.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# halt_server DIR [MODE]: stops the postmaster of DIR/data (MODE fast by
# default, or immediate), then by force.
halt_server() {
  local dir=$1 mode=${2:-fast} pid
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_pg "$bindir/pg_ctl" stop -D "$dir/data" -m "$mode" -w -t 20 >/dev/null 2>&1 || true
  if [ -f "$dir/data/postmaster.pid" ]; then
    pid=$(head -1 "$dir/data/postmaster.pid" 2>/dev/null || true)
    # The postmaster's children end with it; kill the whole group it leads.
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/data/postmaster.pid"
  fi
}

# remove_instance DIR: stops it and removes DIR, ending the watchdog unless
# the caller is the watchdog itself.
remove_instance() {
  local dir=$1 watcher
  # Only directories this script made: a stray argument removes nothing.
  [ -f "$dir/vexa-pg-instance" ] || return 0
  if [ -f "$dir/watchdog.pid" ]; then
    watcher=$(cat "$dir/watchdog.pid" 2>/dev/null || true)
    if [ -n "$watcher" ] && [ "$watcher" != "${VEXA_PG_WATCHDOG:-}" ]; then
      kill "$watcher" 2>/dev/null || true
    fi
  fi
  halt_server "$dir"
  rm -rf "$dir"
}

start() {
  local watch="" dir port tries host=${VEXA_PG_LISTEN:-127.0.0.1}
  if [ "${1:-}" = --watch ]; then
    watch=$2
  fi
  [ -x "$bindir/initdb" ] || { echo "no PostgreSQL server programs in $bindir" >&2; exit 1; }
  # A short path: a Unix socket's path is limited to about 100 bytes.
  dir=$(mktemp -d /tmp/vexa-pg.XXXXXX)
  touch "$dir/vexa-pg-instance"
  trap 'remove_instance "$dir"' ERR INT TERM
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  chmod 700 "$dir"
  # Trust on loopback and the private socket only; nothing else can reach it.
  as_pg "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; false; }

  # A free port: pick one at random and let the server's own bind decide,
  # trying again on another when it is taken.
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    if as_pg "$bindir/pg_ctl" start -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-p $port -k $dir -c listen_addresses=$host -c max_connections=100" \
         >/dev/null 2>&1; then
      break
    fi
    if ! grep -q "could not bind\|Address already in use" "$dir/server.log" 2>/dev/null ||
       [ "$tries" -eq 10 ]; then
      cat "$dir/server.log" >&2 || true
      false
    fi
    halt_server "$dir"
    : >"$dir/server.log"
  done
  # Accepting, checked from the outside too (bounded: 60 tries, 0.25 s each).
  for tries in $(seq 60); do
    "$bindir/pg_isready" -q -h "$host" -p "$port" && break
    [ "$tries" -eq 60 ] && { echo "the server on port $port never accepted" >&2; false; }
    sleep 0.25
  done

  if [ -n "$watch" ]; then
    # The watchdog: its own session (so the test's process group ending does
    # not take it along before it has cleaned up), polling the watched pid.
    VEXA_PG_WATCHDOG=pending setsid bash -c '
      dir=$1 watch=$2 script=$3
      while kill -0 "$watch" 2>/dev/null && [ -d "$dir" ]; do sleep 0.5; done
      VEXA_PG_WATCHDOG=$$ "$script" stop "$dir"
    ' watchdog "$dir" "$watch" "$0" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
  fi
  echo "$port" >"$dir/port"
  echo "$host" >"$dir/host"
  trap - ERR INT TERM
  echo "dir=$dir"
  echo "port=$port"
  echo "conninfo=host=$host port=$port user=postgres dbname=postgres"
}

# resume DIR: the halted server of DIR on its own address and port again.
resume() {
  local dir=$1 port host tries
  [ -f "$dir/vexa-pg-instance" ] && [ -f "$dir/port" ] || { echo "no instance in $dir" >&2; exit 1; }
  port=$(cat "$dir/port")
  host=$(cat "$dir/host" 2>/dev/null || echo 127.0.0.1)
  as_pg "$bindir/pg_ctl" start -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=$host -c max_connections=100" >/dev/null 2>&1 ||
    { cat "$dir/server.log" >&2 || true; exit 1; }
  for tries in $(seq 60); do
    "$bindir/pg_isready" -q -h "$host" -p "$port" && return 0
    sleep 0.25
  done
  echo "the server on port $port never accepted" >&2
  exit 1
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }; remove_instance "$2" ;;
  halt) [ $# -ge 2 ] && [ $# -le 3 ] && [ "${3:-immediate}" = immediate ] ||
          { echo "usage: $0 halt DIR [immediate]" >&2; exit 2; }
        [ -f "$2/vexa-pg-instance" ] && halt_server "$2" "${3:-fast}" ;;
  resume) [ $# -eq 2 ] || { echo "usage: $0 resume DIR" >&2; exit 2; }; resume "$2" ;;
  *) echo "usage: $0 start [--watch PID] | stop DIR | halt DIR [immediate] | resume DIR" >&2
     exit 2 ;;
esac
