#!/usr/bin/env bash
# libkvflash as a user gets it: the library, its headers, kvflash.pc, the
# CMake package and the Python package installed from a build into a
# scratch prefix (cmake --install --component), then
# tests/capi/kvflash_example.c built against it through pkg-config, as C99
# and as C++ with warnings as errors, and through find_package(kvflash)
# (tests/capi/consumer), and run against kv_modsim over TCP and over its
# serial line; and the installed Python package must find the installed
# library by itself.
#
#   tests/capi/run.sh BUILD_DIR KV_MODSIM
#
# Skipped (exit status 77) without pkg-config or a C compiler, except under
# CI (CI=true), where that fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 2 ]] || { echo "usage: $0 BUILD_DIR KV_MODSIM" >&2; exit 2; }
build=$1
sim=$2
who=capi

for tool in pkg-config cc c++ cmake; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [[ ${CI:-} == true ]]; then
            echo "$who: $tool is missing" >&2
            exit 1
        fi
        echo "skipped: $tool is not installed"
        exit 77
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_capi.XXXXXX")
# shellcheck source=scripts/modsim-lib.sh
source "$here/../../scripts/modsim-lib.sh"
cleanup() {
    stop_sim
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "$who: $*" >&2
    exit 1
}

# A library built with the sanitizers needs their run time loaded first in
# the programs that load it (tests/CMakeLists.txt names it).
run=()
if [[ -n ${KV_SANITIZER_PRELOAD:-} ]]; then
    run=(env "LD_PRELOAD=$KV_SANITIZER_PRELOAD" ASAN_OPTIONS=detect_leaks=0)
fi

prefix=$tmp/prefix
for component in lib dev python; do
    cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
pc=$(find "$prefix" -name kvflash.pc -print -quit)
[[ -n $pc ]] || fail "no kvflash.pc installed"
export PKG_CONFIG_PATH=${pc%/*}
libdir=$(pkg-config --variable=libdir kvflash)
[[ $libdir == "$prefix"/* ]] || fail "kvflash.pc names libdir $libdir, not below $prefix"
headers=$(cd "$prefix/include" && find . -type f | sort | paste -sd ' ')
[[ $headers == "./kvflash.h ./kvflash_version.h" ]] ||
    fail "installed headers: $headers (kvflash.h and kvflash_version.h expected)"
# The release's version, X.Y.Z, as the build wrote it; the library's file
# carries it, its SONAME the ABI's number.
version=$(pkg-config --modversion kvflash)
soname=$(objdump -p "$libdir/libkvflash.so" | sed -n 's/^ *SONAME *//p')
[[ $soname == libkvflash.so.[0-9]* ]] || fail "libkvflash.so has the SONAME '$soname'"
[[ $(readlink "$libdir/libkvflash.so") == "$soname" ]] || fail "libkvflash.so does not link to $soname"
[[ $(readlink "$libdir/$soname") == "libkvflash.so.$version" ]] || fail "$soname does not link to libkvflash.so.$version"
echo "$who: installed into $prefix; pkg-config kvflash $version, $soname"

# As a user would: the flags from pkg-config, the run-time path to the
# library's folder.
read -ra flags <<<"$(pkg-config --cflags --libs kvflash)"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/example_c" "$here/kvflash_example.c" \
    "${flags[@]}" -Wl,-rpath,"$libdir"
c++ -x c++ -std=c++11 -Wall -Wextra -Wpedantic -Werror -o "$tmp/example_cxx" "$here/kvflash_example.c" \
    "${flags[@]}" -Wl,-rpath,"$libdir"
objdump -p "$tmp/example_c" | grep -q "NEEDED *$soname\$" || fail "the program does not need $soname"

# The same program through the CMake package (the imported target
# kvflash::kvflash), which must be the one of this prefix and version.
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DKV_EXPECTED_PREFIX="$prefix" -DKV_EXPECTED_VERSION="$version" >"$tmp/consumer.log" 2>&1 ||
    { cat "$tmp/consumer.log"; fail "find_package(kvflash) against $prefix"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "the CMake consumer does not build"; }
grep -o 'kvflash [0-9.]* from .*' "$tmp/consumer.log" | sed "s|^|$who: find_package: |"

start_sim --port 0 --flash-dir "$tmp/flash-tcp"
port=${ready##*:}
"${run[@]}" "$tmp/example_c" tcp 127.0.0.1 "$port" >"$tmp/c-tcp.out" || { cat "$tmp/c-tcp.out"; fail "C over TCP"; }
tail -n 1 "$tmp/c-tcp.out"
"${run[@]}" "$tmp/example_cxx" tcp 127.0.0.1 "$port" >"$tmp/cxx-tcp.out" || { cat "$tmp/cxx-tcp.out"; fail "C++ over TCP"; }
tail -n 1 "$tmp/cxx-tcp.out"
"${run[@]}" "$tmp/consumer/kvflash_example" tcp 127.0.0.1 "$port" >"$tmp/cmake-tcp.out" ||
    { cat "$tmp/cmake-tcp.out"; fail "the CMake-built program over TCP"; }
tail -n 1 "$tmp/cmake-tcp.out"
stop_sim

start_sim --uart --link "$tmp/tty" --flash-dir "$tmp/flash-uart"
"${run[@]}" "$tmp/example_c" serial "$tmp/tty" >"$tmp/c-serial.out" || { cat "$tmp/c-serial.out"; fail "C over the serial line"; }
tail -n 1 "$tmp/c-serial.out"
stop_sim

# The installed Python package, with no hint where the library is.
pydir=$(find "$prefix" -type d -name kvflash -path '*-packages/*' -print -quit)
[[ -n $pydir ]] || fail "the Python package was not installed"
found=$("${run[@]}" env -u KVFLASH_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="${pydir%/*}" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c 'import kvflash; print(kvflash.library_version(), kvflash._library()._name)')
[[ $found == "${version%.*} $libdir/"* ]] || fail "the installed package loaded: $found"
echo "$who: python: ${pydir#"$prefix"/} loads ${found#* }"
echo "$who: 5 passed, 0 failed"
