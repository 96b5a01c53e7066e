#!/usr/bin/env bash
# The include order check (scripts/check-server-layers.sh) on small trees
# made here: each case is one file with one include; the check must pass the
# downward ones and name the upward, sideways and stray ones.
#
# usage: layers_check_test.sh CHECK_SCRIPT
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | include | exit status | what the message must say ("" for none)
cases=(
  "core/hub.cc|server/storage/storage.h|0|"
  "storage/sqlite/sqlite_storage.cc|server/storage/storage.h|0|"
  "storage/postgres/pg_connection.cc|server/storage/storage.h|0|"
  "storage/postgres/pg_connection.cc|server/storage/sqlite/sqlite_storage.h|1|beside it, on the same floor"
  "session/session.cc|server/storage/postgres/pg_connection.h|0|"
  "session/session.cc|server/session/client_link.h|0|"
  "main.cc|server/admin/cli.h|0|"
  "admin/cli.cc|server/base/log.h|0|"
  "core/hub.cc|server/session/session.h|1|core includes server/session/session.h of session, above it"
  "core/hub.cc|server/accounts/rules.h|0|"
  "accounts/rules.cc|server/storage/storage.h|0|"
  "accounts/rules.cc|server/core/frames.h|1|accounts includes server/core/frames.h of core, above it"
  "base/log.cc|server/admin/gbk.h|1|base includes server/admin/gbk.h of admin, above it"
  "storage/storage.h|server/storage/sqlite/sqlite_storage.h|1|of storage/sqlite, above it"
  "storage/committer.h|server/cluster/directory.h|1|beside it, on the same floor"
  "core/frames.cc|server/storage/sqlite/sqlite_storage.h|1|beside it, on the same floor"
  "net/admission.cc|server/main.cc|1|of main, above it"
  "stray.cc|server/base/log.h|2|server/stray.cc: in no wing"
)

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file include want message <<<"$entry"
  rm -rf "$work/server"
  mkdir -p "$work/server/$(dirname "$file")"
  printf '// A case.\n#include <cstdint>\n\n#include "%s"\n' "$include" >"$work/server/$file"
  output=$("$check" "$work" 2>&1)
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $file -> $include: exit $got, want $want: $output"
    failed=1
  elif [ -n "$message" ] && [[ "$output" != *"$message"* ]]; then
    echo "FAIL $file -> $include: no \"$message\" in: $output"
    failed=1
  elif [ "$want" = 1 ] && [[ "$output" != *"server/$file:4:"* ]]; then
    echo "FAIL $file -> $include: the line is not named: $output"
    failed=1
  fi
done

# Several faults in one tree are all reported, not only the first.
rm -rf "$work/server"
mkdir -p "$work/server/core" "$work/server/base"
printf '#include "server/session/session.h"\n' >"$work/server/core/hub.cc"
printf '#include "server/net/admission.h"\n' >"$work/server/base/log.cc"
output=$("$check" "$work" 2>&1)
if [ $? != 1 ] || [ "$(grep -c 'above it' <<<"$output")" != 2 ]; then
  echo "FAIL two upward includes: $output"
  failed=1
fi

[ "$failed" = 0 ] && echo "${#cases[@]} cases and one tree of two faults: all as expected"
exit "$failed"
