#!/usr/bin/env bash
# check_capture.sh DISSECTOR.lua CAPTURE [DIRECTION:MESSAGE...]: every TCP
# segment with a payload in CAPTURE (retransmissions aside) belongs to a frame
# that the dissector decodes and names, in a known direction, with no malformed frame, no error
# (a Lua error among them) and no unknown message; and each DIRECTION:MESSAGE
# given ("c:LoginRequest", "s:LoginReply") is among the named frames. Prints
# what is wrong and exits 1 otherwise.
set -euo pipefail
lua=$1 capture=$2
shift 2
# Two passes: only then does the first segment of a frame that crosses
# segments know the frame it was reassembled in (a loaded machine splits
# frames that an idle one sends whole).
shark() { tshark -2 -r "$capture" -X lua_script:"$lua" "$@" 2>/dev/null; }
failed=0

frames=$(shark -Y vexa -T fields -e frame.number | wc -l)
[ "$frames" -gt 0 ] || { echo "no frame decoded"; exit 1; }

# A retransmitted segment repeats data already decoded (loopback retransmits
# too, on a loaded machine).
undecoded=$(shark -Y 'tcp.len > 0 && !vexa && !tcp.reassembled_in && !tcp.analysis.retransmission' \
                  -T fields -e frame.number)
if [ -n "$undecoded" ]; then echo "segments not decoded: $(echo $undecoded)"; failed=1; fi

bad=$(shark -Y '_ws.malformed || _ws.expert.severity == "Error" || vexa.unknown ||
                vexa.message == "unknown" || vexa.direction == "unknown"')
if [ -n "$bad" ]; then echo "frames with problems:"; echo "$bad"; failed=1; fi

named=$(shark -Y vexa -T fields -E occurrence=a -E aggregator=';' -e vexa.direction -e vexa.message |
        awk -F'\t' '{ n = split($1, d, ";"); split($2, m, ";");
                      for (i = 1; i <= n; i++) print substr(d[i], 1, 1) ":" m[i] }' | sort -u)
for want in "$@"; do
  grep -qx -- "$want" <<<"$named" || { echo "no $want among: $(echo $named)"; failed=1; }
done
[ "$failed" -eq 0 ] && echo "$frames frames decoded and named"
exit "$failed"
