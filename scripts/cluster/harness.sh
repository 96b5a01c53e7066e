#!/usr/bin/env bash
# The cluster harness: PostgreSQL, three clustered NATS servers, vexa-server
# nodes, HAProxy and the load generator, each in a network namespace of its
# own, joined by a bridge that lives in a namespace of its own too. The
# addresses (10.77.0.0/24) exist only inside these namespaces: there is no
# default route and nothing on the host's side, so nothing clashes with the
# host's ports and nothing outside can reach in.
#
# usage (as root):
#   harness.sh up [--id ID] [--bin DIR]     starts everything, prints `id=ID`
#   harness.sh down [ID]                    removes the run ID, or every run
#                                           whose harness is no longer alive
#   harness.sh run SCENARIO [--id ID] [--bin DIR]
#                                           up, the scenario, its table, down
#   harness.sh test SCENARIO --bin DIR      run, for CTest: exits 77 (skipped)
#                                           when not root
# Scenarios: baseline (one node behind HAProxy under a bounded load),
# node-kill (the same load, the node SIGKILLed and restarted midway),
# down-after-kill (a run killed midway, then `down`: nothing may be left).
# VXC_SECONDS (20) and VXC_SESSIONS (200) size the load.
#
# A run's namespaces are named vxcID-NAME; what it started is recorded in
# /tmp/vxc-ID/ (pids, the PostgreSQL directory, logs). `down` kills only
# recorded pids that still live in the run's namespaces, then whatever else
# is left inside those namespaces, then deletes them and the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
pg_script=$repo/scripts/pg-test-instance.sh
net=10.77.0
seconds=${VXC_SECONDS:-20}
sessions=${VXC_SESSIONS:-200}

addr_pg=$net.10
addr_bus=$net.11
addr_n1=$net.21
addr_lb=$net.30
addr_cl=$net.40
node_port=7700
lb_port=7700
nats_ports=(4222 4223 4224)

log() { printf '[harness %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }

# CPUs per component, so that ratios between runs mean something on a
# shared machine: the node 3, PostgreSQL 2, NATS 1, HAProxy 1, load 3.
cpus() {
  local first=$1 count=$2 n i list=""
  n=$(nproc)
  for ((i = 0; i < count; i++)); do list+="${list:+,}$(((first + i) % n))"; done
  echo "$list"
}
cpu_node=$(cpus 0 3)
cpu_pg=$(cpus 3 2)
cpu_bus=$(cpus 5 1)
cpu_lb=$(cpus 6 1)
cpu_cl=$(cpus 7 3)

state_of() { echo "/tmp/vxc-$1"; }
ns_of() { echo "vxc$1-$2"; }

# ---- bringing up ----

# in_ns NAME CMD...: CMD inside the run's namespace NAME. (What runs in the
# background is started by `ip netns exec` directly, so that $! is the
# program itself: ip and taskset exec it.)
in_ns() {
  local name=$1
  shift
  ip netns exec "$(ns_of "$id" "$name")" "$@"
}

# record NAME PID: a process of the run, for `down`.
record() { echo "$1 $2" >>"$state/pids"; }

# make_ns NAME ADDRESS: a namespace on the bridge with ADDRESS/24.
make_ns() {
  local name=$1 address=$2 ns
  ns=$(ns_of "$id" "$name")
  ip netns add "$ns"
  echo "$ns" >>"$state/namespaces"
  ip -n "$ns" link set lo up
  # Both ends made inside the namespaces: no interface ever shows on the
  # host's side.
  ip -n "$ns" link add eth0 type veth peer name "$name" netns "$(ns_of "$id" sw)"
  ip -n "$(ns_of "$id" sw)" link set "$name" master vxbr0 up
  ip -n "$ns" addr add "$address/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# wait_for WHAT TRIES CMD...: CMD until it succeeds, 0.2 s apart, at most
# TRIES times.
wait_for() {
  local what=$1 tries=$2 i
  shift 2
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  die "$what did not come up"
}

start_pg() {
  local out
  out=$(in_ns pg env VEXA_PG_LISTEN=$addr_pg taskset -c "$cpu_pg" "$pg_script" start) ||
    die "PostgreSQL did not start"
  pg_dir=$(sed -n 's/^dir=//p' <<<"$out")
  pg_port=$(sed -n 's/^port=//p' <<<"$out")
  echo "$pg_dir" >"$state/pg_dir"
  # Reachable from a node's namespace, across the bridge.
  wait_for "PostgreSQL from the node's namespace" 50 \
    in_ns n1 /usr/lib/postgresql/15/bin/pg_isready -q -h "$addr_pg" -p "$pg_port"
  log "PostgreSQL on $addr_pg:$pg_port ($pg_dir)"
}

start_bus() {
  local i others j p
  for i in 0 1 2; do
    others=""
    for j in 0 1 2; do
      [ "$j" -eq "$i" ] || others+="${others:+,}nats://$addr_bus:$((6222 + j))"
    done
    p=${nats_ports[$i]}
    ip netns exec "$(ns_of "$id" bus)" taskset -c "$cpu_bus" nats-server -a "$addr_bus" -p "$p" -m "$((8222 + i))" \
      --cluster_name vxc --cluster "nats://$addr_bus:$((6222 + i))" --routes "$others" \
      -l "$state/nats$i.log" </dev/null >/dev/null 2>&1 &
    record "nats$i" $!
  done
  # The cluster formed: each server sees its two routes.
  for i in 0 1 2; do
    wait_for "the routes of NATS server $i" 100 check_routes "$((8222 + i))"
  done
  log "NATS cluster of 3 on $addr_bus:${nats_ports[*]}"
}

check_routes() {
  in_ns cl curl -sf "http://$addr_bus:$1/routez" |
    python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["num_routes"] == 2 else 1)'
}

# start_node N: vexa-server on its SQLite database (made once).
start_node() {
  local n=$1 dir="$state/n$1"
  mkdir -p "$dir"
  if [ ! -f "$dir/server.db" ]; then
    "$bin/vexa_cluster_loadgen" provision --db "$dir/server.db" --sessions "$sessions" \
      --password-file "$state/password" || die "provisioning node $n"
  fi
  # Every session comes through HAProxy, from one address: the caps per
  # address are lifted; the load sets its own rate.
  ip netns exec "$(ns_of "$id" "n$n")" taskset -c "$cpu_node" "$bin/vexa-server" serve --plain \
    --listen "$addr_n1:$node_port" --db "$dir/server.db" --rate-limit 0 --log-level warn \
    --max-unauthenticated-per-address 1000000 --login-failures-per-address 1000000 \
    </dev/null >>"$dir/out.log" 2>>"$dir/server.log" &
  record "n$n" $!
  echo $! >"$dir/pid"
  wait_for "node $n" 150 grep -q "^listening on" "$dir/out.log"
  log "node $n on $addr_n1:$node_port (pid $(cat "$dir/pid"))"
}

start_lb() {
  cat >"$state/haproxy.cfg" <<EOF
global
    maxconn 8000
defaults
    mode tcp
    timeout connect 2s
    timeout client 1h
    timeout server 1h
frontend clients
    bind $addr_lb:$lb_port
    default_backend nodes
backend nodes
    balance leastconn
    # A TCP check until the nodes serve a health port.
    server n1 $addr_n1:$node_port check inter 1s fall 2 rise 1 on-marked-down shutdown-sessions
EOF
  ip netns exec "$(ns_of "$id" lb)" taskset -c "$cpu_lb" haproxy -db -f "$state/haproxy.cfg" \
    </dev/null >"$state/haproxy.log" 2>&1 &
  record haproxy $!
  wait_for "HAProxy" 50 in_ns cl bash -c "exec 3<>/dev/tcp/$addr_lb/$lb_port"
  log "HAProxy on $addr_lb:$lb_port (leastconn, 1 node)"
}

up() {
  for tool in ip taskset nats-server haproxy nft curl python3; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
  done
  [ -x "$bin/vexa-server" ] && [ -x "$bin/vexa_cluster_loadgen" ] ||
    die "no vexa-server and vexa_cluster_loadgen in $bin (--bin)"
  state=$(state_of "$id")
  [ ! -e "$state" ] || die "run $id exists already ($state)"
  mkdir -p "$state"
  chmod 755 "$state"
  echo $$ >"$state/owner"
  echo "cluster-harness-password" >"$state/password"
  : >"$state/pids"
  : >"$state/namespaces"

  ip netns add "$(ns_of "$id" sw)"
  echo "$(ns_of "$id" sw)" >>"$state/namespaces"
  ip -n "$(ns_of "$id" sw)" link add vxbr0 type bridge
  ip -n "$(ns_of "$id" sw)" link set vxbr0 up
  make_ns pg $addr_pg
  make_ns bus $addr_bus
  make_ns n1 $addr_n1
  make_ns lb $addr_lb
  make_ns cl $addr_cl
  # No way out: a packet for anything else finds no route.
  if in_ns cl ip route get 1.1.1.1 >/dev/null 2>&1; then die "a namespace has a route out"; fi

  start_pg
  start_bus
  start_node 1
  start_lb
}

# ---- tearing down ----

# The end of every log of the run, for a failure's report.
dump_logs() {
  local f
  for f in $(find "$(state_of "$id")" -name '*.log' -o -name 'load.err' 2>/dev/null); do
    echo "---- $f" >&2
    tail -20 "$f" >&2
  done
}

# alive PID: PID runs (a zombie waiting for its reaper does not).
alive() {
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
  [ -n "$st" ] && [ "$st" != Z ]
}

# kill_in_run ID PID: PID, only while it lives in one of run ID's namespaces.
kill_in_run() {
  local run=$1 pid=$2 where
  where=$(ip netns identify "$pid" 2>/dev/null || true)
  [[ "$where" == "vxc$run-"* ]] || return 0
  kill -KILL "$pid" 2>/dev/null || true
}

down_run() {
  local run=$1 dir ns pid name i
  dir=$(state_of "$run")
  if [ -f "$dir/pids" ]; then
    while read -r name pid; do
      [ -n "$pid" ] && kill_in_run "$run" "$pid"
    done <"$dir/pids"
  fi
  if [ -f "$dir/pg_dir" ]; then
    "$pg_script" stop "$(cat "$dir/pg_dir")" || true
  fi
  for ns in $(ip netns list | awk '{print $1}' | grep "^vxc$run-" || true); do
    # Whatever else still runs inside (children of what was recorded).
    for i in 1 2 3 4 5; do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] && break
      kill -KILL $pids 2>/dev/null || true
      sleep 0.2
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$dir"
}

down() {
  local run owner
  if [ $# -ge 1 ]; then
    down_run "$1"
    return
  fi
  # Every run whose harness is gone, found by its directory or its namespaces.
  for run in $( (ls -d /tmp/vxc-* 2>/dev/null | sed 's|^/tmp/vxc-||'
                 ip netns list | awk '{print $1}' | sed -n 's/^vxc\([0-9a-z]*\)-.*/\1/p') |
               sort -u); do
    owner=$(cat "$(state_of "$run")/owner" 2>/dev/null || true)
    if [ -n "$owner" ] && [ "$owner" != $$ ] && kill -0 "$owner" 2>/dev/null; then
      log "run $run is still alive (harness pid $owner): left alone"
      continue
    fi
    down_run "$run"
  done
}

# ---- scenarios ----

# load SECONDS: the load generator against HAProxy, in the background;
# its output in $state/load.out.
start_load() {
  ip netns exec "$(ns_of "$id" cl)" taskset -c "$cpu_cl" "$bin/vexa_cluster_loadgen" run --servers "$addr_lb:$lb_port" \
    --sessions "$sessions" --password-file "$state/password" --seconds "$seconds" --rate 20 \
    --cycling 10 --drain-seconds 30 </dev/null >"$state/load.out" 2>"$state/load.err" &
  load_pid=$!
  record loadgen $load_pid
  wait_for "the load's logins" 300 grep -q "^started" "$state/load.out"
}

# figure NAME: a figure of the load's summary.
figure() { sed -n "s/^$1 //p" "$state/load.out"; }

finish_load() {
  local status=0
  wait "$load_pid" || status=$?
  cat "$state/load.err" >&2
  printf '%-22s %s\n' "figure" "one node behind HAProxy"
  grep -v '^started' "$state/load.out" | while read -r name value; do
    printf '%-22s %s\n' "$name" "$value"
  done
  [ "$status" -eq 0 ] || die "the load generator ended with status $status"
}

# expect NAME OP VALUE: a figure's invariant.
expect() {
  local value
  value=$(figure "$1")
  [ -n "$value" ] || die "no figure $1"
  [ "$value" "$2" "$3" ] || die "$1 is $value, expected $2 $3"
}

scenario_baseline() {
  start_load
  finish_load
  expect sent -gt 0
  expect acknowledged -gt 0
  expect delivered -gt 0
  expect acknowledged_lost -eq 0
  expect unacknowledged_lost -eq 0
  expect duplicated -eq 0
  expect reordered -eq 0
  expect final_logins -eq "$sessions"
}

scenario_node_kill() {
  local pid
  start_load
  sleep $((seconds / 3))
  pid=$(cat "$state/n1/pid")
  log "SIGKILL of node 1 (pid $pid) under load"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  sleep 1
  : >"$state/n1/out.log"
  start_node 1
  finish_load
  expect acknowledged -gt 0
  expect delivered -gt 0
  expect acknowledged_lost -eq 0
  # The kill was felt: every session logged in then (all but the few that
  # were logged off) lost its connection, and all came back.
  expect connections_lost -ge "$((sessions * 9 / 10))"
  expect final_logins -eq "$sessions"
}

# A harness killed midway leaves its namespaces and processes; `down` must
# remove all of them.
scenario_down_after_kill() {
  local child="k$(printf %x $$)" victim leftover=0 pid name i ns
  VXC_SECONDS=60 setsid "$0" run baseline --id "$child" --bin "$bin" \
    >"$state/child.log" 2>&1 &
  victim=$!
  wait_for "the killed run's load" 400 grep -q "^started" "$(state_of "$child")/load.out"
  cp "$(state_of "$child")/pids" "$state/child.pids"
  cp "$(state_of "$child")/pg_dir" "$state/child.pg_dir"
  # And everything that runs inside its namespaces (PostgreSQL's processes
  # too): a deleted namespace does not end what runs in it.
  for ns in $(ip netns list | awk '{print $1}' | grep "^vxc$child-"); do
    for pid in $(ip netns pids "$ns"); do echo "in-$ns $pid"; done
  done >>"$state/child.pids"
  log "SIGKILL of the harness (pid $victim) with its run up"
  kill -KILL "$victim"
  wait "$victim" 2>/dev/null || true
  "$0" down "$child"
  if ip netns list | grep -q "^vxc$child-"; then
    log "namespaces left: $(ip netns list | grep "^vxc$child-" | tr '\n' ' ')"
    leftover=1
  fi
  while read -r name pid; do
    # SIGKILL is delivered at once, the end takes a moment: up to 5 s.
    for ((i = 0; i < 25; i++)); do
      alive "$pid" || break
      sleep 0.2
    done
    if alive "$pid"; then
      log "$name (pid $pid) still runs"
      leftover=1
    fi
  done <"$state/child.pids"
  [ -e "$(state_of "$child")" ] && { log "$(state_of "$child") left"; leftover=1; }
  [ -e "$(cat "$state/child.pg_dir")" ] && { log "PostgreSQL's directory left"; leftover=1; }
  [ "$leftover" -eq 0 ] || die "down left some of the killed run behind"
  echo "down after a killed run: nothing left ($(awk '{print $2}' "$state/child.pids" | sort -u | wc -l) processes, 6 namespaces)"
}

# ---- command line ----

verb=${1:-}
shift || true
scenario=""
if [ "$verb" = run ] || [ "$verb" = test ]; then
  scenario=${1:-}
  shift || true
fi
id=""
bin=$repo/build/release/bin
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --id) id=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ -n "$id" ] || id=$(printf '%x' "$$")
[[ "$id" =~ ^[0-9a-z]{1,8}$ ]] || die "an id is 1-8 lower-case letters or digits"

if [ "$verb" = test ]; then
  [ "$(id -u)" -eq 0 ] || { echo "the cluster harness needs root (network namespaces)"; exit 77; }
  verb=run
fi
[ "$(id -u)" -eq 0 ] || die "the cluster harness needs root (network namespaces)"

case "$verb" in
  up)
    # A start that fails half way leaves nothing.
    trap 'status=$?; [ "$status" -eq 0 ] || { dump_logs; down_run "$id"; }' EXIT
    up
    echo "id=$id"
    ;;
  down) down "${args[@]}" ;;
  run)
    case "$scenario" in
      baseline | node-kill | down-after-kill) ;;
      *) die "no scenario '$scenario' (baseline, node-kill, down-after-kill)" ;;
    esac
    trap 'status=$?; [ "$status" -eq 0 ] || dump_logs; down_run "$id"' EXIT
    trap 'exit 1' INT TERM
    if [ "$scenario" = down-after-kill ]; then
      state=$(state_of "$id")
      mkdir -p "$state"
      echo $$ >"$state/owner"
      scenario_down_after_kill
    else
      up
      "scenario_${scenario//-/_}"
    fi
    log "$scenario passed"
    ;;
  *) sed -n '2,25p' "$0" >&2; exit 2 ;;
esac
