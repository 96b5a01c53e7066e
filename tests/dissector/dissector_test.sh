#!/usr/bin/env bash
# dissector_test.sh DISSECTOR.lua E2E_TEST [SERVER EXAMPLE]: captures the
# loopback traffic of the end-to-end test (and, given the reference server and
# the example host, of the example's session with the server) and checks that
# the dissector decodes and names every frame of both directions; then
# captures refused logins, whose reasons it must name, Chinese texts, which it
# must show whole, and a peer that breaks the protocol, and checks each fault
# is flagged.
set -euo pipefail
lua=$1 e2e=$2 server=${3:-} example=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
# The peers import loopback_pair.py: no byte code left in the source tree.
export PYTHONDONTWRITEBYTECODE=1

# The plain runs: over TLS a capture shows records, not frames.
"$here/capture.sh" e2e.pcap "$e2e" --gtest_filter='*/Plain' >e2e.log 2>&1 ||
  { cat e2e.log; fail "the end-to-end test"; }
"$here/check_capture.sh" "$lua" e2e.pcap \
  c:LoginRequest s:LoginReply c:RequestAccountData s:SubGroupList s:MyProfile \
  s:ContactBatch s:ContactBatchLast s:ChatMessage c:ChatMessage || fail "the end-to-end capture"

if [ -n "$server" ]; then
  VEXA_EXAMPLE_PLAIN=1 "$here/capture.sh" server.pcap bash \
    "$here/../examples/example_session_test.sh" "$server" "$example" "" >server.log 2>&1 ||
    { cat server.log; fail "the example's session"; }
  "$here/check_capture.sh" "$lua" server.pcap \
    c:LoginRequest s:LoginReply c:RequestAccountData s:SubGroupList s:MyProfile \
    s:ContactBatchLast c:AddContact s:ContactRequest c:AnswerContactRequest s:ContactAnswer \
    s:ContactUpdate s:ContactOnline c:ChatMessage s:ChatMessage ||
    fail "the capture of the session with the reference server"
fi

# Frames across segment boundaries, the connection's first among them.
"$here/capture.sh" split.pcap python3 "$here/split_peer.py" || fail "the split peer"
"$here/check_capture.sh" "$lua" split.pcap \
  c:LoginRequest s:LoginReply c:RequestAccountData c:AddContact c:ChatMessage ||
  fail "frames across segments"

# A refused login for each reason: the notice of why before the reply.
"$here/capture.sh" refused.pcap python3 "$here/refused_peer.py" || fail "the refused logins"
"$here/check_capture.sh" "$lua" refused.pcap c:LoginRequest s:ChatEvent s:LoginReply ||
  fail "the refused logins' capture"
info=$(tshark -r refused.pcap -X lua_script:"$lua" -Y 'vexa.event_code > 100' \
         -T fields -e vexa.user_id -e _ws.col.Info 2>/dev/null)
for want in "1001.*login refused: unknown user or wrong password, user 1001" \
            "1002.*login refused: malformed, user 1002" \
            "1003.*login refused: too many attempts, user 1003" \
            "1004.*login refused: server unavailable or busy, user 1004"; do
  grep -q -- "$want" <<<"$info" || fail "no \"$want\" among: $info"
done

# Chinese texts whole in every field converted from GBK (the last character
# once went missing), a user's message named as one, and the notices of a
# session the server ends on purpose.
"$here/capture.sh" texts.pcap python3 "$here/texts_peer.py" || fail "the texts peer"
"$here/check_capture.sh" "$lua" texts.pcap \
  c:LoginRequest s:MyProfile s:ChatMessage s:ContactAnswer s:ChatEvent || fail "the texts' capture"
shark() { tshark -2 -r texts.pcap -X lua_script:"$lua" "$@" 2>/dev/null; }
shown=$(shark -Y vexa -T fields -e vexa.text -e vexa.name -e _ws.col.Info)
tab=$'\t'
for want in "^${tab}张三${tab}.* MyProfile 1001 张三\$" \
            "^收到，谢谢！${tab}.* ChatMessage 1002 to 1001: 收到，谢谢！\$" \
            "^你好${tab}.* ChatMessage 1002 to 1001: 你好\$" \
            "^好的，加你${tab}.* ContactAnswer user 1002: accepted\$" \
            "ChatEvent session replaced by another login, user 1001\$" \
            "ChatEvent session closed by the server's operator, user 1001\$" \
            "ChatEvent account disabled, user 1001\$"; do
  grep -q -- "$want" <<<"$shown" || fail "no \"$want\" among: $shown"
done
kinds=$(shark -Y vexa.sender_kind -V | grep -c "Sender kind: user message (1)" || true)
[ "$kinds" -eq 2 ] || fail "$kinds of 2 user messages named as such"

"$here/capture.sh" bad.pcap python3 "$here/bad_peer.py" || fail "the bad peer"
if "$here/check_capture.sh" "$lua" bad.pcap >bad.out; then fail "a broken exchange passed"; fi
count() { tshark -r bad.pcap -X lua_script:"$lua" -Y "$1" -T fields -e frame.number 2>/dev/null | wc -l; }
[ "$(count vexa.bad_length)" -eq 1 ] || fail "the short login reply is not flagged"
[ "$(count vexa.unknown)" -eq 2 ] || fail "the unknown and the misdirected pair are not both flagged"
[ "$(count vexa.bad_header)" -eq 1 ] || fail "the bytes that are no frame are not flagged"
echo "dissector: end-to-end capture decoded, split frames reassembled, texts whole; broken exchange flagged"
