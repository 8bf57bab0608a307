#!/usr/bin/env bash
# Demonstrates kv_flashprogram against the module emulator kv_modsim, over
# the debug server (TCP) and over a pseudo-terminal, and checks the flash
# contents byte for byte.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail

build=${1:-build}
tool=$build/kv_flashprogram
reader=$build/kv_flashread
sim=$build/modsim/kv_modsim
for bin in "$tool" "$reader" "$sim"; do
    if [[ ! -x $bin ]]; then
        echo "demo: $bin not found; build first (make demo, or cmake --build $build --target kv_flashprogram kv_flashread kv_modsim)" >&2
        exit 1
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_demo.XXXXXX")
who=demo
# shellcheck source=scripts/modsim-lib.sh
source "$(dirname "$0")/modsim-lib.sh"
cleanup() {
    local status=$?
    stop_sim
    rm -rf "$tmp"
    if [[ $status -ne 0 ]]; then
        echo "demo: FAILED (status $status)" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sample images of different sizes; the WF image fills its whole block.
head -c 40000 /dev/urandom >"$tmp/af1.bin"
head -c 70000 /dev/urandom >"$tmp/af0.bin"
head -c 133120 /dev/urandom >"$tmp/wf.bin"
head -c 1500 /dev/urandom >"$tmp/fac.bin"
head -c 9000 /dev/urandom >"$tmp/small.bin"

echo "== Debug server (TCP): erase all three blocks, program four images"
start_sim --port 0 --flash-dir "$tmp/flash-tcp"
port=${ready##*:}
"$tool" -s 127.0.0.1 -p "$port" -e1 -e0 -ew -1 "$tmp/af1.bin" -0 "$tmp/af0.bin" \
    -w "$tmp/wf.bin" -a "0x0801F800:$tmp/fac.bin" -v
echo "== Reading back: kv_flashread compares AF0 and the user region, then maps the pages"
"$reader" -s 127.0.0.1 -p "$port" -c -0 "$tmp/af0.bin" -a "0x0801F800:$tmp/fac.bin" -v -m
stop_sim
check AF1 "$tmp/af1.bin" "$tmp/flash-tcp/af1.bin" 0
check_erased AF1 "$tmp/flash-tcp/af1.bin" 40000 $((0x1F800 - 40000))
check user "$tmp/fac.bin" "$tmp/flash-tcp/af1.bin" $((0x1F800))
check AF0 "$tmp/af0.bin" "$tmp/flash-tcp/af0.bin" 0
check_erased AF0 "$tmp/flash-tcp/af0.bin" 70000 $((133120 - 70000))
check WF "$tmp/wf.bin" "$tmp/flash-tcp/wf.bin" 0

echo "== Serial line (pseudo-terminal): program one image and read it back (--verify)"
start_sim --uart --link "$tmp/ttyKV" --flash-dir "$tmp/flash-uart"
"$tool" -S "$tmp/ttyKV" -d0 -e1 -1 "$tmp/small.bin" -v --verify
stop_sim
check AF1 "$tmp/small.bin" "$tmp/flash-uart/af1.bin" 0
check_erased AF1 "$tmp/flash-uart/af1.bin" 9000 $((133120 - 9000))
if [[ -e $tmp/ttyKV || -L $tmp/ttyKV ]]; then
    echo "demo: the emulator left its link behind" >&2
    exit 1
fi

echo "demo: all images verified"
