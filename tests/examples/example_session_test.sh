#!/usr/bin/env bash
# example_session_test.sh SERVER EXAMPLE VEXA_DUMP [RUNNER]: the example host
# against the reference server. Two users become contacts (the second speaks
# through tests/examples/peer.py); the example logs in as the first, prints
# its contact, and its message reaches the second. A wrong password ends in
# "no connection". Then vexa-dump shows the account files the session made.
# RUNNER (e.g. wine) runs the example. Every wait is bounded. Exits 77 (a
# skipped test) when there is no server program.
#
# Over TLS, as a desk runs it: the server's certificate from `tls init`, the
# example's transport trusting that authority (sockhub.conf named by
# SOCKHUB_CONF). With VEXA_EXAMPLE_PLAIN=1 the session is plain TCP instead
# (--plain, tls = off), for a capture that shows the frames.
set -euo pipefail
server=$1 example=$2 dump=$3 runner=${4:-}
[ -x "$server" ] || { echo "no server at $server: skipped"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; [ -f server.log ] && tail -20 server.log >&2; exit 1; }

printf 'first secret\n' >pw1
printf 'second secret\n' >pw2
"$server" user add --db db --id 1001 --name "张三" --password-file pw1 >/dev/null
"$server" user add --db db --id 2002 --name "ann" --password-file pw2 >/dev/null
if [ "${VEXA_EXAMPLE_PLAIN:-}" = 1 ]; then
  security=(--plain)
  printf 'tls = off\n' >sockhub.conf
else
  "$server" tls init --dir pki >/dev/null
  security=(--tls-cert pki/server.pem --tls-key pki/server.key)
  # Relative to the file's folder, which reads the same under Wine.
  printf 'ca_file = pki/ca.pem\n' >sockhub.conf
  export VEXA_TEST_CA="$work/pki/ca.pem"  # for peer.py
fi
export SOCKHUB_CONF="$work/sockhub.conf"
mkfifo listening
"$server" serve "${security[@]}" --listen 127.0.0.1:0 --db db >listening 2>server.log &
server_pid=$!
read -r -t 10 line <listening || fail "the server did not start"
exec 3<listening  # keep its standard output open
port=${line##*:}
[[ "$line" == "listening on 127.0.0.1:"* && "$port" =~ ^[0-9]+$ ]] || fail "server said: $line"

# 1001 asks 2002, and 2002 accepts at once (the request waits for its login).
timeout 20 python3 "$here/peer.py" "$port" 1001 "first secret" 2002 request || fail "the request"
timeout 20 python3 "$here/peer.py" "$port" 2002 "second secret" 1001 accept || fail "the answer"

# 2002 stays online to receive the example's message.
timeout 30 python3 "$here/peer.py" "$port" 2002 "second secret" 1001 receive >peer.out &
peer_pid=$!
for _ in $(seq 100); do grep -q ready peer.out 2>/dev/null && break; sleep 0.1; done

mkdir host && cd host
status=0
out=$(VEXA_PASSWORD="first secret" timeout 60 $runner "$example" 127.0.0.1 "$port" 1001 2>&1) ||
  status=$?
cd ..
echo "$out"
[ "$status" -eq 0 ] || fail "the example exited $status"
grep -q '^connected; logging in as 1001' <<<"$out" || fail "no login"
grep -q '^account data ready, 1 contacts' <<<"$out" || fail "the contact is not listed"
grep -q '^  2002 ann' <<<"$out" || fail "the contact's line"
grep -q '^message to 2002 sent' <<<"$out" || fail "the message was not sent"
wait "$peer_pid" || fail "the peer did not get the message"
grep -qx 'message from 1001: hello from the example host' peer.out || fail "peer got: $(cat peer.out)"

# A wrong password: the server refuses and closes.
status=0
out=$(cd host && VEXA_PASSWORD="wrong" timeout 60 $runner "$example" 127.0.0.1 "$port" 1001 2>&1) ||
  status=$?
[ "$status" -eq 1 ] && grep -q '^no connection' <<<"$out" || fail "a wrong password gave: $out"

# The account files the session made, through vexa-dump.
if [ -n "$dump" ]; then
  account=$(ls -d host/Vexa/*/)
  "$dump" "$account" >dump.txt || { cat dump.txt; fail "vexa-dump on the account"; }
  cat dump.txt
  grep -q 'userId=1001 name="张三"' dump.txt || fail "the own profile in UTF-8"
  grep -q 'userId=2002 name="ann"' dump.txt || fail "the contact"
  grep -q 'history with 2002, .* 1 entries' dump.txt || fail "the history of the message"
  "$dump" "${account}chat/2002.html" | grep -q '张三: hello from the example host' ||
    fail "the history entry"
fi
echo "the example host ran against the reference server"
