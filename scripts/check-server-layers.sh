#!/usr/bin/env bash
# Checks that the server's includes run only downward: a file in one wing of
# server/ may include the headers of its own wing and of the wings on lower
# floors, never those of a higher floor, nor those of another wing on its own
# floor. main.cc, alone at the top, may include anything.
#
# usage: check-server-layers.sh [ROOT]   (ROOT: the tree holding server/;
# by default the one this script is in). Prints each include that breaks the
# order and exits 1 if there is one; exits 2 on a file outside every wing.
set -euo pipefail

# The floors, lowest first; wings on one floor do not include each other.
floors=(
  "base"
  "cluster storage"
  "accounts"
  "core storage/sqlite storage/postgres"
  "session"
  "net"
  "admin"
)

root=${1:-"$(dirname "$0")/.."}
cd "$root/server"

declare -A floor_of
for i in "${!floors[@]}"; do
  for wing in ${floors[$i]}; do floor_of[$wing]=$i; done
done

# wing_of PATH: the deepest wing that holds PATH (relative to server/), or
# "main" for main.cc, or nothing.
wing_of() {
  local path=$1 dir best=""
  if [ "$path" = main.cc ]; then
    echo main
    return
  fi
  dir=$(dirname "$path")
  while [ "$dir" != . ]; do
    if [ -n "${floor_of[$dir]+set}" ]; then
      best=$dir
      break
    fi
    dir=$(dirname "$dir")
  done
  echo "$best"
}

status=0
while IFS= read -r -d '' file; do
  file=${file#./}
  from=$(wing_of "$file")
  if [ -z "$from" ]; then
    echo "server/$file: in no wing (the wings: ${floors[*]})" >&2
    exit 2
  fi
  [ "$from" = main ] && continue
  while IFS=: read -r line target; do
    to=$(wing_of "$target")
    [ -z "$to" ] && continue  # not a file of a wing: the compiler judges it
    [ "$to" = "$from" ] && continue
    if [ "$to" = main ] || [ "${floor_of[$to]}" -ge "${floor_of[$from]}" ]; then
      if [ "$to" != main ] && [ "${floor_of[$to]}" -eq "${floor_of[$from]}" ]; then
        how="beside it, on the same floor"
      else
        how="above it"
      fi
      echo "server/$file:$line: $from includes server/$target of $to, $how" >&2
      status=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"server/' "$file" |
             sed -E 's|^([0-9]+):.*"server/([^"]*)".*|\1:\2|' || true)
done < <(find . -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if [ "$status" -eq 0 ]; then
  echo "server includes run downward (${#floors[@]} floors)"
fi
exit "$status"
