#!/usr/bin/env bash
# demo_transcript_test.sh DEMO BIN_DIR: runs the demo three times and checks
# that the transcripts agree line for line once the port, the times and the
# work directory are masked (a line that comes only on some runs, or a name
# shown on one run and not on another, is a fault).
set -euo pipefail
demo=$1 bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mask() {
  sed -E -e 's/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' \
         -e 's/\[[0-9]{2}:[0-9]{2}\]/[HH:MM]/g' \
         -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/TIME/g' \
         -e "s#$work/run[0-9]#WORK#g"
}
for run in 1 2 3; do
  if ! "$demo" --bin "$bin" --work "$work/run$run" >"$work/out$run" 2>&1; then
    cat "$work/out$run"
    echo "FAIL: demo run $run"
    exit 1
  fi
  mask <"$work/out$run" >"$work/masked$run"
done
for run in 2 3; do
  if ! diff -u "$work/masked1" "$work/masked$run"; then
    echo "FAIL: run $run's transcript differs from run 1's"
    exit 1
  fi
done
# The contact answer names the user as the store knew them at the answer,
# and no raw line of an administration command shows.
grep -q '^  1001 | 1002 accepted your contact request$' "$work/masked1" ||
  { cat "$work/masked1"; echo "FAIL: the contact answer's line"; exit 1; }
if grep -q '^wrote ' "$work/masked1"; then echo "FAIL: a raw 'wrote' line"; exit 1; fi
echo "demo: $(wc -l <"$work/masked1") lines, the same in three runs"
