#!/usr/bin/env bash
# capture.sh OUT.pcapng COMMAND...: runs COMMAND in a network namespace of its
# own, whose loopback carries nothing but COMMAND's traffic, and writes that
# traffic to OUT.pcapng. COMMAND's exit status is this script's.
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
# At most 5 minutes of capture, whatever happens to COMMAND.
dumpcap -q -i lo -f tcp -a duration:300 -w "$out" 2>"$log" &
dumpcap_pid=$!
for _ in $(seq 100); do
  grep -q "Capturing on" "$log" && break
  sleep 0.1
done
grep -q "Capturing on" "$log" || { cat "$log" >&2; kill "$dumpcap_pid"; exit 1; }

status=0
"$@" || status=$?
# Let the last packets reach the capture before it stops.
sleep 0.5
kill -INT "$dumpcap_pid"
wait "$dumpcap_pid" || true
exit "$status"
