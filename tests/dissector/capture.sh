#!/usr/bin/env bash
# capture.sh OUT.pcap COMMAND...: runs COMMAND in a network namespace of its
# own, whose loopback carries nothing but COMMAND's traffic (and the probes
# that tell the capture is running), and writes that traffic to OUT.pcap.
# COMMAND's exit status is this script's.
set -euo pipefail
out=$1
shift
if [ "${VEXA_IN_CAPTURE_NS:-}" != 1 ]; then
  # As root a plain network namespace; otherwise one inside a user namespace.
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --user --map-root-user --net); fi
  VEXA_IN_CAPTURE_NS=1 exec "${ns[@]}" -- "$0" "$out" "$@"
fi

ip link set lo up
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Packet-buffered output: what the kernel hands over is written at once
# (within tcpdump's buffer timeout of a second), so the file shows when the
# capture has begun and has caught up. Not --immediate-mode: with it, the
# packets of a fast exchange went missing from about one capture in three.
tcpdump -U -Z root -i lo -w "$out" tcp 2>"$log" &
capture_pid=$!
probe() { python3 -c 'import socket
try: socket.create_connection(("127.0.0.1", 9), timeout=1)
except OSError: pass'; }
# Until a probe (a refused connection) shows in the file, at most 10 s.
caught_up() {
  local before
  before=$(stat -c %s "$out" 2>/dev/null || echo 0)
  for _ in $(seq 100); do
    probe
    sleep 0.1
    [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -gt "$before" ] && return 0
  done
  cat "$log" >&2
  return 1
}
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
caught_up || { kill "$capture_pid"; exit 1; }

status=0
"$@" || status=$?
caught_up || status=1
kill -INT "$capture_pid"
wait "$capture_pid" || true
exit "$status"
