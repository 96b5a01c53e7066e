#!/usr/bin/env bash
# Builds and runs every suite: native Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, native Release (with the benchmarks built and
# briefly run, and the cluster harness's scenarios: tests labelled `cluster`,
# each alone), ThreadSanitizer, the 32-bit Windows build under Wine, clang's
# thread-safety analysis (built only: the check is the compile), the Windows
# host against the Linux server, the demo, and the libFuzzer targets for a
# minute each.
#
# --quick: native Debug with the sanitizers only, for a first look.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

jobs=$(nproc)
export WINEDEBUG=-all
# No Mono or Gecko install prompts from a fresh Wine prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step() { printf '\n==== %s ====\n' "$*"; }

# Every benchmark (release) and fuzzer (fuzz) by name. A listed program that is
# not built, or a built one that is not listed, fails the run: adding, renaming
# or dropping one means changing its list here, so no program is skipped
# unnoticed.
benchmarks=(client_dispatch_bench sockhub_tls_bench sockhub_transport_bench store_bench
            store_memory_bench vexa_flood_bench vexa_server_bench)
# vexa_dump_fuzzer runs after these, on the store fuzzer's corpus (below).
fuzzers=(client_dispatch_fuzzer server_request_fuzzer sockhub_frame_decoder_fuzzer
         store_account_files_fuzzer)
dump_fuzzer=vexa_dump_fuzzer

# expect_programs BUILD_DIR SUFFIX NAME...: the programs ending in SUFFIX that
# the build defines (its Ninja targets, so a stale binary left in bin/ by an
# older tree does not count) are exactly NAME..., and each is built.
expect_programs() {
  local dir=$1 suffix=$2
  shift 2
  local defined listed missing=0
  defined=$(ninja -C "$dir" -t targets all | sed -n "s|^bin/\([^/:]*${suffix}\): .*|\1|p" | sort -u)
  listed=$(printf '%s\n' "$@" | sort -u)
  if [ "$defined" != "$listed" ]; then
    echo "the *${suffix} programs of $dir differ from the list in $0:" >&2
    diff <(echo "$listed") <(echo "$defined") | sed -n 's/^< /  listed, not defined: /p; s/^> /  defined, not listed: /p' >&2 || true
    return 1
  fi
  for name in "$@"; do
    if [ ! -x "$dir/bin/$name" ]; then
      echo "$dir/bin/$name was not built" >&2
      missing=1
    fi
  done
  return "$missing"
}

if [ "$quick" -eq 1 ]; then
  step "configure, build and test: debug-asan (quick)"
  cmake --preset debug-asan >/dev/null
  cmake --build --preset debug-asan -j "$jobs"
  ctest --preset debug-asan -j "$jobs"
  step "quick suite passed (the full run adds release, tsan, mingw, tsa and fuzz)"
  exit 0
fi

for preset in debug-asan release tsan mingw tsa fuzz; do
  step "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

step "every benchmark and fuzzer is listed and built"
expect_programs build/release _bench "${benchmarks[@]}"
expect_programs build/fuzz _fuzzer "${fuzzers[@]}" "$dump_fuzzer"

# Start Wine's server once, so the first Windows test does not pay for it.
wineboot -i >/dev/null 2>&1 || true

for preset in debug-asan release tsan mingw; do
  step "test: $preset"
  ctest --preset "$preset" -j "$jobs"
done

# The command-line host beyond CTest: the Windows build under Wine against the
# Linux server and a Linux host (it needs both builds), then the README's
# first command, the demo, as a newcomer runs it.
step "vexa.exe under Wine chatting with a Linux vexa through the server"
VEXA_WINDOWS_BIN="$PWD/build/mingw/bin" build/release/bin/vexa_windows_host_test
step "the demo"
./scripts/demo.sh

step "benchmarks (smoke run: they must run, their figures are not judged here)"
scratch=$(mktemp -d)
for name in "${benchmarks[@]}"; do
  b="$PWD/build/release/bin/$name"
  # From a scratch directory: the store's benchmarks work below the current one.
  if (cd "$scratch" && "$b" --benchmark_min_time=0.01 >"$scratch/$name.log" 2>&1); then
    echo "ran $name"
  else
    echo "$name: FAILED"; tail -40 "$scratch/$name.log"; exit 1
  fi
done
rm -rf "$scratch"

step "fuzzers (60 s each, in parallel)"
pids=()
for name in "${fuzzers[@]}"; do
  f="build/fuzz/bin/$name"
  # Absolute paths: a fuzzer may work in a scratch directory of its own.
  corpus="$PWD/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  # The committed seeds are read, never written: new inputs go to $corpus.
  seeds=()
  [ -d "$PWD/fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
  # Crash inputs, if any, land in build/fuzz/ rather than the source tree.
  "$f" -max_total_time=60 -print_final_stats=1 -artifact_prefix="$PWD/build/fuzz/$name-" "$corpus" \
    "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "$name: no finding"
  else
    echo "$name: FAILED"; tail -40 "build/fuzz/$name.log"; failed=1
  fi
done
[ "$failed" -eq 0 ]

# vexa-dump's reader takes the store fuzzer's inputs, so that fuzzer's corpus,
# grown above, and its committed seeds seed it (read only: new inputs go to
# its own corpus).
step "fuzzer of vexa-dump's reader (30 s, seeded by the store fuzzer's corpus)"
corpus="$PWD/build/fuzz/corpus/$dump_fuzzer"
mkdir -p "$corpus" "$PWD/build/fuzz/corpus/store_account_files_fuzzer"
if "build/fuzz/bin/$dump_fuzzer" -max_total_time=30 -print_final_stats=1 \
     -artifact_prefix="$PWD/build/fuzz/vexa_dump_fuzzer-" "$corpus" \
     "$PWD/build/fuzz/corpus/store_account_files_fuzzer" "$PWD/fuzz/corpus/store_account_files_fuzzer" \
     >build/fuzz/vexa_dump_fuzzer.log 2>&1; then
  echo "vexa_dump_fuzzer: no finding"
else
  echo "vexa_dump_fuzzer: FAILED"; tail -40 build/fuzz/vexa_dump_fuzzer.log; exit 1
fi

step "all suites passed"
