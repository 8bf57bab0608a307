#!/usr/bin/env bash
# The Windows build under Wine: cross-builds kv_flashprogram.exe and its
# portable tests with MinGW-w64 (warnings as errors), runs the tests, then
# two whole runs of the .exe against the Linux kv_modsim with the flash
# contents checked byte for byte:
#   1. over TCP (the debug server), erasing AF1 and programming AF1 and a
#      user region, plus the failure line of a refused connection;
#   2. over a COM port: Wine's COM5 is a link to kv_modsim's pseudo-terminal;
#   3. libkvflash.dll: installed into a scratch prefix, tests/capi's C
#      program built against it through pkg-config with MinGW-w64's gcc,
#      and run over TCP.
#
# Usage: scripts/windows.sh [LINUX_BUILD] [WINDOWS_BUILD]
#        (defaults: build, build-windows; the Linux build provides kv_modsim
#        and is made with `make build` when it is missing)
#
# Wine runs in a fresh prefix in a temporary folder, which is removed with
# everything Wine started when the script ends. Installs what is missing
# (MinGW-w64, Wine, GoogleTest's sources) through scripts/deps.sh when run
# as root.
set -euo pipefail
cd "$(dirname "$0")/.."

linux_build=${1:-build}
win_build=${2:-build-windows}
started=$(date +%s)

KV_EXTRA_PKGS="g++-mingw-w64-x86-64-posix googletest wine64 wine" scripts/deps.sh
for cmd in wine wineserver; do
    if ! command -v "$cmd" >/dev/null 2>&1; then
        echo "windows: $cmd not found: install wine64 and wine" >&2
        exit 1
    fi
done

echo "== Windows cross build ($win_build)"
make --no-print-directory windows WIN_BUILD="$win_build" CMAKE_FLAGS="-DKV_WERROR=ON"
exe=$win_build/kv_flashprogram.exe
sim=$linux_build/modsim/kv_modsim
if [[ ! -x $sim ]]; then
    make --no-print-directory build BUILD="$linux_build"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_windows.XXXXXX")
who=windows
# shellcheck source=scripts/modsim-lib.sh
source scripts/modsim-lib.sh # the script runs from the top of the tree
export WINEPREFIX=$tmp/wine WINEARCH=win64 WINEDEBUG=-all
# No desktop integration, no Mono or Gecko installers (they would try to
# download), no window.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    local status=$?
    stop_sim
    [[ -n ${backlog:-} ]] && { kill "$backlog" 2>/dev/null || true; }
    if [[ -d $WINEPREFIX ]]; then
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
    fi
    if [[ $status -ne 0 ]]; then
        for log in "$tmp"/*.log "$tmp"/sim.err; do
            [[ -s $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
        done
        echo "windows: FAILED (status $status)" >&2
    fi
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== Wine prefix"
# The wineserver started here lives until the end and writes its own
# messages to this log.
wineboot -i >"$tmp/wineboot.log" 2>&1
z_drive() { printf 'Z:%s' "${1//\//\\}"; }

echo "== Unit tests under Wine"
(cd "$win_build" && ctest --output-on-failure)

head -c 40000 /dev/urandom >"$tmp/af1.bin"
head -c 1500 /dev/urandom >"$tmp/fac.bin"
head -c 9000 /dev/urandom >"$tmp/small.bin"

echo "== kv_flashprogram.exe over TCP: erase AF1, program AF1 and a user region"
start_sim --port 0 --flash-dir "$tmp/flash-tcp"
port=${ready##*:}
# The image paths in Windows form, as a Windows user would give them.
wine "$exe" -s 127.0.0.1 -p "$port" -e1 -1 "$(z_drive "$tmp/af1.bin")" \
    -a "0x0801F800:$(z_drive "$tmp/fac.bin")" -v
stop_sim
check AF1 "$tmp/af1.bin" "$tmp/flash-tcp/af1.bin" 0
check_erased AF1 "$tmp/flash-tcp/af1.bin" 40000 $((0x1F800 - 40000))
check user "$tmp/fac.bin" "$tmp/flash-tcp/af1.bin" $((0x1F800))

echo "== kv_flashprogram.exe with nobody on the port: the failure line"
# The emulator has gone, so its port is free again: the connection is
# refused, which Windows sockets report through WSAGetLastError.
set +e
wine "$exe" -s 127.0.0.1 -p "$port" >"$tmp/refused.out" 2>"$tmp/refused.err"
status=$?
set -e
line=$(tr -d '\r' <"$tmp/refused.err")
if [[ $status -ne 1 || $line != "ZSIF_Identify: Connection refused" ]]; then
    echo "windows: refused connection: status $status, stderr '$line'" >&2
    exit 1
fi
echo "  $line (exit status 1)"

echo "== kv_flashprogram.exe stopped by Ctrl-C while it connects"
# A listener whose backlog of 0 holds one connection that it never accepts
# answers no further one: the connect would wait for minutes. SIGINT, which
# Wine hands to the console's Ctrl-C handler, ends the run at once.
python3 -c '
import socket, sys, time
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(0)
port = l.getsockname()[1]
fillers = []
for _ in range(2):
    f = socket.socket(); f.setblocking(False); f.connect_ex(("127.0.0.1", port)); fillers.append(f)
print(port, flush=True)
time.sleep(300)
' </dev/null >"$tmp/backlog.port" &
backlog=$!
for _ in $(seq 100); do [[ -s $tmp/backlog.port ]] && break; sleep 0.1; done
port=$(<"$tmp/backlog.port")
# Connections to the port still being made (SYN sent), from the kernel's table.
connecting() { awk -v p="$(printf ':%04X' "$port")" '$4 == "02" && substr($3, length($3) - 4) == p' /proc/net/tcp | wc -l; }
before=$(connecting)
wine "$exe" -s 127.0.0.1 -p "$port" -e1 >"$tmp/stopped.out" 2>"$tmp/stopped.err" &
run=$!
for _ in $(seq 100); do (($(connecting) > before)) && break; sleep 0.1; done
kill -INT "$run"
# The bound only stops a hang.
for _ in $(seq 200); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$run" 2>/dev/null; then
    kill "$run"
    kill "$backlog"
    echo "windows: still connecting 20 s after Ctrl-C" >&2
    exit 1
fi
set +e
wait "$run"
status=$?
set -e
kill "$backlog"
line=$(tr -d '\r' <"$tmp/stopped.err")
if [[ $status -ne 130 || $line != "ZSIF_Identify: Interrupted system call" ]]; then
    echo "windows: Ctrl-C while connecting: status $status, stderr '$line'" >&2
    exit 1
fi
echo "  $line (exit status 130)"

echo "== kv_flashprogram.exe over COM5 (a pseudo-terminal of kv_modsim)"
start_sim --uart --link "$tmp/ttyKV" --flash-dir "$tmp/flash-uart"
ln -sfn "$tmp/ttyKV" "$WINEPREFIX/dosdevices/com5"
wine "$exe" -S 5 -d0 -1 "$tmp/small.bin" -vv
stop_sim
check AF1 "$tmp/small.bin" "$tmp/flash-uart/af1.bin" 0
check_erased AF1 "$tmp/flash-uart/af1.bin" 9000 $((133120 - 9000))

echo "== libkvflash.dll: a C program built against it through pkg-config, over TCP"
winprefix=$tmp/win-prefix
for component in lib dev; do
    cmake --install "$win_build" --prefix "$winprefix" --component "$component" >/dev/null
done
# The flags as pkg-config gives them for the installed kvflash.pc; the
# program goes beside the DLL in bin/, where Windows looks for it first.
read -ra kvflash_flags <<<"$(PKG_CONFIG_PATH=$winprefix/lib/pkgconfig pkg-config --cflags --libs kvflash)"
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Wpedantic -Werror -static-libgcc \
    -o "$winprefix/bin/kvflash_example.exe" tests/capi/kvflash_example.c "${kvflash_flags[@]}"
start_sim --port 0 --flash-dir "$tmp/flash-capi"
port=${ready##*:}
wine "$winprefix/bin/kvflash_example.exe" tcp 127.0.0.1 "$port" >"$tmp/capi.log" 2>&1
stop_sim
summary=$(tr -d '\r' <"$tmp/capi.log" | tail -n 1)
if [[ $summary != "capi: "*" passed, 0 failed" ]]; then
    echo "windows: kvflash_example.exe: $summary" >&2
    exit 1
fi
echo "  kvflash_example.exe with libkvflash.dll: ${summary#capi: }"

echo "windows: $(($(date +%s) - started)) s"
echo "windows: 6 passed, 0 failed"
