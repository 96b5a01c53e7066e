#!/usr/bin/env bash
# The check that the operator's guide names every option of `vexa-server
# serve` (scripts/check-operations-flags.sh), on guides and helps made here:
# the guide with each option taken out in turn must fail, naming that option
# and no other; a help it cannot read, or one that lists no options, must
# fail too rather than pass with nothing checked.
#
# usage: operations_flags_check_test.sh CHECK_SCRIPT VEXA_SERVER GUIDE
set -uo pipefail
check=$1
server=$2
guide=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL $*"
  failed=1
}

# The guide as it is passes; the cases below take one option out of it
# each, and mean something only when it names all of them to begin with.
if ! output=$("$check" "$server" "$guide" 2>&1); then
  echo "FAIL the guide itself: $output"
  exit 1
fi

# Each option taken out of a copy of the guide (its whole-flag mentions
# become the bare word) is reported, alone. A longer flag that starts with
# the one taken out (--max-unauthenticated-per-address for
# --max-unauthenticated) stays, and must not count as naming it.
mapfile -t flags < <("$server" serve --help | grep -oE '^  --[a-z][a-z0-9-]*' | sed 's/^ *//' |
  grep -vx -e --help | sort -u)
[ "${#flags[@]}" -ge 15 ] || fail "only ${#flags[@]} options read from the help"
for flag in "${flags[@]}"; do
  FLAG=$flag perl -pe 's/(?<![a-z0-9-])\Q$ENV{FLAG}\E(?![a-z0-9-])/substr($ENV{FLAG}, 2)/ge' \
    "$guide" >"$work/guide.md"
  output=$("$check" "$server" "$work/guide.md" 2>&1)
  status=$?
  if [ "$status" != 1 ]; then
    fail "$flag taken out: exit $status, want 1: $output"
  elif [ "$output" != "$work/guide.md: does not name $flag (an option of \`vexa-server serve\`)" ]; then
    fail "$flag taken out: not reported alone: $output"
  fi
done

# Helps that cannot be checked: a program that fails, and one whose help
# lists no option lines (only the usage, where every flag is in brackets).
printf '#!/bin/sh\nexit 3\n' >"$work/failing"
printf '#!/bin/sh\necho "usage: vexa-server serve [--db PATH] [--threads N]"\n' >"$work/bare"
chmod +x "$work/failing" "$work/bare"
for program in failing bare; do
  output=$("$check" "$work/$program" "$guide" 2>&1)
  status=$?
  [ "$status" = 2 ] || fail "$program help: exit $status, want 2: $output"
done
output=$("$check" "$server" "$work/no-such-guide.md" 2>&1)
status=$?
[ "$status" = 2 ] || fail "a guide that is not there: exit $status, want 2: $output"

[ "$failed" = 0 ] && echo "the guide, ${#flags[@]} options each taken out, and 3 unreadable inputs: all as expected"
exit "$failed"
