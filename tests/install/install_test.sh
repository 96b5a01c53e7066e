#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what lands there, and builds
# the example host against the installed package the two ways a host developer
# would: CMake's find_package(vexalogic) with the target vexa::vexalogic, and
# pkg-config (natively with the rpath the host guide shows). Both programs then
# run from the installed libraries (natively, or under Wine for the 32-bit
# Windows build with the DLLs beside the program; there also built without
# -static, on the MinGW run-time DLLs the kit ships). Natively, a host's unit
# test on the installed fake transport (vexa::testing, vexalogic-testing) is
# built both ways too and run.
# Then the installed programs run from the prefix: natively, vexa logs in to
# the installed vexa-server and vexa-dump reads the account it left; under
# Wine, vexa.exe loads the installed DLL and vexa-dump.exe reads a small
# account written here.
#
# install_test.sh native|mingw BUILD_DIR SOURCE_DIR VERSION
#
# Each example runs against a closed port here; the example against the
# reference server is tests/examples.
set -euo pipefail

mode=$1 build=$2 src=$3 version=$4
work=$(mktemp -d)
server_pid=
# The server, if one is still running, is stopped and reaped on every exit.
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
# A loopback port nobody listens on (just now).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install"; }

# What lands in the prefix, and nothing else.
headers="include/vexa/client.h include/vexa/codes.h include/vexa/logic_manager.h
include/vexa/packet.h include/vexa/platform.h include/vexa/records.h include/vexa/vexa.h
include/sockhub/failure.h"
package="lib/cmake/vexalogic/vexalogic-config.cmake lib/cmake/vexalogic/vexalogic-config-version.cmake
lib/cmake/vexalogic/vexalogic-targets.cmake lib/pkgconfig/vexalogic.pc share/doc/vexalogic/LICENSE"
if [ "$mode" = native ]; then
  libs="lib/libvexalogic.so lib/libvexalogic.so.1 lib/libvexalogic.so.$version
lib/libsockhub.so lib/libsockhub.so.1 lib/libsockhub.so.$version"
  extra="bin/vexa bin/vexa-dump bin/vexa-server share/vexalogic/vexa.lua
share/vexalogic/vexa-server.toml share/vexalogic/vexa-server.service
share/vexalogic/sockhub.conf.sample include/vexa/testing/fake_transport.h
lib/libvexalogic-testing.a lib/pkgconfig/vexalogic-testing.pc"
else
  libs="bin/vexalogic.dll bin/sockhub.dll lib/vexalogic.dll.a lib/sockhub.dll.a
bin/libwinpthread-1.dll bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll"
  extra="bin/vexa.exe bin/vexa-dump.exe share/vexalogic/vexa.lua share/vexalogic/sockhub.conf.sample"
fi
expected=$(printf '%s\n' $headers $package $libs $extra lib/cmake/vexalogic/vexalogic-targets-*.cmake | sort)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
         sed 's|vexalogic-targets-[a-z]*\.cmake$|vexalogic-targets-*.cmake|' | sort)
[ "$expected" = "$actual" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"

# The licence: its text, and its name in both packages' metadata.
cmp -s "$src/LICENSE" "$prefix/share/doc/vexalogic/LICENSE" || fail "installed LICENSE differs"
for pc in "$prefix"/lib/pkgconfig/*.pc; do
  grep -qx 'License: Apache-2.0' "$pc" || fail "$pc names no licence"
done
grep -q 'set(vexalogic_LICENSE "Apache-2.0")' "$prefix/lib/cmake/vexalogic/vexalogic-config.cmake" ||
  fail "the CMake package names no licence"

if [ "$mode" = native ]; then
  # The SONAME carries the major version; the library finds its transport
  # beside itself, wherever the prefix is.
  dyn=$(readelf -d "$prefix/lib/libvexalogic.so.$version")
  grep -q 'SONAME.*\[libvexalogic\.so\.1\]' <<<"$dyn" || fail "vexalogic SONAME: $dyn"
  grep -q 'NEEDED.*\[libsockhub\.so\.1\]' <<<"$dyn" || fail "vexalogic does not need libsockhub.so.1"
  grep -q 'RUNPATH.*\[\$ORIGIN\]' <<<"$dyn" || fail "vexalogic RUNPATH: $dyn"
  readelf -d "$prefix/lib/libsockhub.so.$version" | grep -q 'SONAME.*\[libsockhub\.so\.1\]' ||
    fail "sockhub SONAME"
  [ "$(readlink "$prefix/lib/libvexalogic.so.1")" = "libvexalogic.so.$version" ] || fail "symlink"
  # vexa loads the library at run time from the prefix's lib/.
  readelf -d "$prefix/bin/vexa" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' || fail "vexa RUNPATH"
fi

# The package, found with find_package. A cross build roots its searches in the
# target's sysroot, so it is pointed at the package folder itself.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion vexalogic)" = "$version" ] || fail "pkg-config version"
if [ "$mode" = native ]; then
  cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
  cxx=(c++ -std=c++98)
  # The command of the host guide: the library's folder as the program's rpath.
  pc_libs="$(pkg-config --libs vexalogic) -Wl,-rpath,$(pkg-config --variable=libdir vexalogic)"
else
  cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake"
              -Dvexalogic_DIR="$prefix/lib/cmake/vexalogic")
  # -static takes MinGW's run time in, so the program needs no DLL of it; the
  # library itself is an import library, which the linker takes only when
  # linking dynamically.
  cxx=(i686-w64-mingw32-g++-posix -std=c++98 -static)
  pc_libs="-Wl,-Bdynamic $(pkg-config --libs vexalogic) -Wl,-Bstatic"
fi
cmake -S "$src/examples" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${cmake_args[@]}" >"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log"; fail "configure the example against the package"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log"; fail "build the example with find_package"; }

# The same with pkg-config's flags.
mkdir -p "$work/pkgconfig"
# shellcheck disable=SC2046
"${cxx[@]}" -Wall -Wextra -Werror $(pkg-config --cflags vexalogic) "$src/examples/host_example.cc" \
  -o "$work/pkgconfig/host_example" $pc_libs || fail "build the example with pkg-config"
if [ "$mode" = mingw ]; then
  # Without -static: the program takes MinGW's run time from DLLs, which the
  # kit ships in bin/ beside its own.
  mkdir -p "$work/dynamic"
  # shellcheck disable=SC2046
  i686-w64-mingw32-g++-posix -std=c++98 -Wall -Wextra -Werror $(pkg-config --cflags vexalogic) \
    "$src/examples/host_example.cc" -o "$work/dynamic/host_example" $(pkg-config --libs vexalogic) ||
    fail "build the example without -static"
  # Read whole before the search: grep -q leaving early would end objdump by
  # SIGPIPE, which pipefail reports as a failure.
  i686-w64-mingw32-objdump -p "$work/dynamic/host_example.exe" >"$work/dynamic/imports.txt" ||
    fail "objdump of the example built without -static"
  grep -q 'DLL Name: libstdc++-6.dll' "$work/dynamic/imports.txt" ||
    fail "the example built without -static does not use MinGW's run-time DLLs"
fi

# How each program is run: natively from the installed lib/ (the CMake build
# carries its path; the pkg-config build is given it), or under Wine with the
# installed DLLs beside the program, where a host ships them.
# Neither is given a library path: each finds the library by what it was
# built with.
runners=()
if [ "$mode" = native ]; then
  runners+=("env -u LD_LIBRARY_PATH" "env -u LD_LIBRARY_PATH")
  programs=("$work/cmake/host_example" "$work/pkgconfig/host_example")
else
  for dir in cmake pkgconfig dynamic; do cp "$prefix"/bin/*.dll "$work/$dir/"; done
  runners+=("wine" "wine" "wine")
  programs=("$work/cmake/host_example.exe" "$work/pkgconfig/host_example.exe"
            "$work/dynamic/host_example.exe")
fi

for i in "${!programs[@]}"; do
  run="${runners[$i]} ${programs[$i]}"
  mkdir -p "$work/run$i"
  cd "$work/run$i"
  # Usage errors are told apart from a failed session.
  status=0
  env -u VEXA_PASSWORD $run >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$run without arguments exited $status, not 2"
  # A port nobody listens on: the library loads, starts its transport and
  # reports the refused connection.
  port=$(free_port)
  status=0
  out=$(VEXA_PASSWORD=x timeout 60 $run 127.0.0.1 "$port" 1001 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "$run against a closed port exited $status: $out"
  grep -q '^no connection' <<<"$out" || fail "$run against a closed port said: $out"
  [ -d Vexa ] || fail "$run made no data folder"
  cd "$work"
done
echo "installed package works ($mode): find_package and pkg-config"

if [ "$mode" = native ]; then
  # A host's unit test on the installed fake transport: built by find_package
  # above (vexa::testing) and here with pkg-config, as the host guide shows.
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags vexalogic-testing) \
    "$src/examples/host_unit_test.cc" -o "$work/pkgconfig/host_unit_test" \
    $(pkg-config --libs vexalogic-testing) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vexalogic)" ||
    fail "build the host unit test with pkg-config"
  for program in "$work/cmake/host_unit_test" "$work/pkgconfig/host_unit_test"; do
    out=$(cd "$work" && env -u LD_LIBRARY_PATH timeout 60 "$program" 2>&1) ||
      fail "$program failed: $out"
    grep -q '^host unit test passed$' <<<"$out" || fail "$program said: $out"
  done
  echo "installed fake transport works: a host unit test built with find_package and pkg-config"
fi

# The installed programs, from the prefix, in a folder of their own.
mkdir -p "$work/programs"
cd "$work/programs"
if [ "$mode" = native ]; then
  bin=$prefix/bin
  out=$("$bin/vexa" --help) || fail "vexa --help exited $?"
  grep -q '^usage: vexa --server' <<<"$out" || fail "vexa --help said: $out"

  # The server on a free port, plain TCP, with one user.
  echo secret >pw
  "$bin/vexa-server" user add --db db --id 1001 --name "张三" --password-file pw >/dev/null ||
    fail "vexa-server user add"
  # The files exist before the server starts: the loop below may read them before
  # the background child has opened its redirections.
  : >server.out
  : >server.err
  "$bin/vexa-server" serve --plain --listen 127.0.0.1:0 --db db >server.out 2>server.err &
  server_pid=$!
  port=
  # Up to 30 s: a loaded machine can take seconds to start it.
  for _ in $(seq 300); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' server.out)
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || fail "vexa-server printed no listening line: $(cat server.out server.err)"

  # vexa logs in (which needs the library from lib/), waits for the account,
  # then quits; the transport is told the server is plain.
  echo "tls = off" >plain.conf
  status=0
  { for _ in $(seq 300); do
      grep -q '"event":"ready"' vexa.out 2>/dev/null && break
      sleep 0.1
    done
    echo quit
  } | env -u LD_LIBRARY_PATH SOCKHUB_CONF="$PWD/plain.conf" timeout 60 \
        "$bin/vexa" --server "127.0.0.1:$port" --user 1001 --password-file pw --data-dir data \
        --json >vexa.out 2>vexa.err || status=$?
  [ "$status" -eq 0 ] || fail "vexa exited $status: $(cat vexa.out vexa.err)"
  grep -q '"event":"ready".*"user":{"id":1001,"name":"张三"}' vexa.out ||
    fail "vexa did not log in: $(cat vexa.out vexa.err)"

  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" -eq 0 ] || fail "vexa-server exited $status on SIGTERM: $(cat server.err)"

  # vexa-dump on the account vexa left.
  account=$(echo data/Vexa/*/)
  [ -f "$account/myinfo.vx" ] || fail "no account directory below data/Vexa: $(find data)"
  out=$("$bin/vexa-dump" "$account") || fail "vexa-dump exited $?: $out"
  grep -q 'myinfo.vx: own profile, 120 bytes, 1 record' <<<"$out" || fail "vexa-dump said: $out"
  grep -q 'userId=1001 name="张三"' <<<"$out" || fail "vexa-dump said: $out"
  echo "installed programs work ($mode): vexa logged in to vexa-server, vexa-dump read the account"
else
  bin=$prefix/bin
  out=$(wine "$bin/vexa.exe" --help) || fail "vexa.exe --help exited $?"
  grep -q '^usage: vexa --server' <<<"$out" || fail "vexa.exe --help said: $out"
  # The DLL beside vexa.exe loads, and the closed port is reported as such
  # (its input stays open until then: at its end vexa would quit).
  status=0
  { for _ in $(seq 300); do
      grep -q '"state":"failed"' vexa.out 2>/dev/null && break
      sleep 0.1
    done
  } | VEXA_PASSWORD=x timeout 60 wine "$bin/vexa.exe" --server "127.0.0.1:$(free_port)" \
        --user 1001 --data-dir data --json >vexa.out 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "vexa.exe against a closed port exited $status: $(cat vexa.out)"
  grep -q '"event":"connection","state":"failed"' vexa.out ||
    fail "vexa.exe against a closed port said: $(cat vexa.out)"

  # A small account: the version, the profile of 1001 张三, no contacts, one
  # group 同学 (the texts in GBK), in a folder whose name no Western code page
  # holds (Wine takes the command line as UTF-8 under a UTF-8 locale).
  python3 - 账户 <<'PY'
import os, struct, sys
d = sys.argv[1]
os.makedirs(d)
def write(name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
write("version.vx", struct.pack("<5I", 0, 1001, 1, 0, 0))
write("myinfo.vx", struct.pack("<I", 1001) + "张三".encode("gbk").ljust(116, b"\0"))
write("userinfo.vx", b"")
write("subgroupinfo.vx", struct.pack("<i", 1) + "同学".encode("gbk").ljust(32, b"\0"))
PY
  out=$(LC_ALL=C.UTF-8 timeout 60 wine "$bin/vexa-dump.exe" 账户) || fail "vexa-dump.exe exited $?: $out"
  grep -q 'userId=1001 name="张三"' <<<"$out" || fail "vexa-dump.exe said: $out"
  grep -q 'groupId=1 name="同学"' <<<"$out" || fail "vexa-dump.exe said: $out"
  grep -q '^账户\\myinfo.vx: own profile' <<<"$out" || fail "vexa-dump.exe said: $out"
  echo "installed programs work ($mode): vexa.exe loaded its DLL, vexa-dump.exe read an account"
fi
