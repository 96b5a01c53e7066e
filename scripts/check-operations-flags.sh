#!/usr/bin/env bash
# Checks that the operator's guide names every option of `vexa-server serve`:
# each `--NAME` that `serve --help` lists among its options must appear in
# the guide as `--NAME`, a whole flag and not only the start of a longer one
# (`--max-unauthenticated` is not named by `--max-unauthenticated-per-address`),
# so that no option reaches operators without a word on what it is for.
#
# usage: check-operations-flags.sh VEXA_SERVER [GUIDE]
#   VEXA_SERVER  the vexa-server program to ask
#   GUIDE        the guide (default: docs/operations.md of this tree)
# Prints each option the guide does not name and exits 1 if there is one;
# exits 2 when the help cannot be read or lists fewer options than serve has
# long had (a help whose layout changed must not pass by naming none).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 VEXA_SERVER [GUIDE]" >&2
  exit 2
fi
server=$1
guide=${2:-"$(dirname "$0")/../docs/operations.md"}

if ! help=$("$server" serve --help); then
  echo "$0: \`$server serve --help\` failed" >&2
  exit 2
fi
if [ ! -r "$guide" ]; then
  echo "$0: cannot read $guide" >&2
  exit 2
fi

# The option lines of the help: two spaces, then the flag
# ("  --db PATH           the database ..."). The usage lines above them
# are indented further and hold the flags in brackets.
mapfile -t flags < <(grep -oE '^  --[a-z][a-z0-9-]*' <<<"$help" | sed 's/^ *//' | sort -u)
if [ "${#flags[@]}" -lt 15 ]; then
  echo "$0: \`$server serve --help\` lists ${#flags[@]} options; expected at least 15" >&2
  exit 2
fi

missing=0
for flag in "${flags[@]}"; do
  [ "$flag" = --help ] && continue
  if ! grep -qE -e "(^|[^a-z0-9-])${flag}([^a-z0-9-]|\$)" "$guide"; then
    echo "$guide: does not name $flag (an option of \`vexa-server serve\`)"
    missing=1
  fi
done
exit "$missing"
