#!/usr/bin/env bash
# Demonstrates kv_flashprogram against the module emulator kv_modsim, over
# the debug server (TCP) and over a pseudo-terminal, and checks the flash
# contents byte for byte.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail

build=${1:-build}
tool=$build/kv_flashprogram
sim=$build/modsim/kv_modsim
for bin in "$tool" "$sim"; do
    if [[ ! -x $bin ]]; then
        echo "demo: $bin not found; build first (cmake --build $build)" >&2
        exit 1
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_demo.XXXXXX")
sim_pid=
stop_sim() {
    if [[ -n $sim_pid ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}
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

# Starts kv_modsim with the given options and waits for its ready line,
# which it leaves in $ready.
start_sim() {
    rm -f "$tmp/ready"
    "$sim" --ready-file "$tmp/ready" "$@" >"$tmp/sim.out" 2>"$tmp/sim.err" &
    sim_pid=$!
    for _ in $(seq 100); do
        if [[ -s $tmp/ready ]]; then
            ready=$(head -n 1 "$tmp/ready")
            echo "  $ready"
            return 0
        fi
        if ! kill -0 "$sim_pid" 2>/dev/null; then
            cat "$tmp/sim.err" >&2
            return 1
        fi
        sleep 0.05
    done
    echo "demo: kv_modsim did not become ready" >&2
    return 1
}

# check NAME IMAGE FLASHFILE OFFSET: the image lies at OFFSET in the flash file.
check() {
    local name=$1 image=$2 flash=$3 offset=$4
    local size
    size=$(stat -c %s "$image")
    if ! cmp -s -n "$size" -i "$offset:0" "$flash" "$image"; then
        echo "demo: $name: $flash at offset $offset does not hold $image" >&2
        return 1
    fi
    printf '  verified %-8s %7d bytes at offset 0x%05x of %s\n' "$name" "$size" "$offset" "$(basename "$flash")"
}

# check_erased NAME FLASHFILE OFFSET COUNT: COUNT bytes of 0xFF at OFFSET.
check_erased() {
    local name=$1 flash=$2 offset=$3 count=$4
    if ! cmp -s -n "$count" -i "$offset:0" "$flash" <(head -c "$count" /dev/zero | tr '\0' '\377'); then
        echo "demo: $name: $count bytes at offset $offset are not erased" >&2
        return 1
    fi
    printf '  verified %-8s %7d bytes erased at offset 0x%05x\n' "$name" "$count" "$offset"
}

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
stop_sim
check AF1 "$tmp/af1.bin" "$tmp/flash-tcp/af1.bin" 0
check_erased AF1 "$tmp/flash-tcp/af1.bin" 40000 $((0x1F800 - 40000))
check user "$tmp/fac.bin" "$tmp/flash-tcp/af1.bin" $((0x1F800))
check AF0 "$tmp/af0.bin" "$tmp/flash-tcp/af0.bin" 0
check_erased AF0 "$tmp/flash-tcp/af0.bin" 70000 $((133120 - 70000))
check WF "$tmp/wf.bin" "$tmp/flash-tcp/wf.bin" 0

echo "== Serial line (pseudo-terminal): program one image"
start_sim --uart --link "$tmp/ttyKV" --flash-dir "$tmp/flash-uart"
"$tool" -S "$tmp/ttyKV" -d0 -1 "$tmp/small.bin" -v
stop_sim
check AF1 "$tmp/small.bin" "$tmp/flash-uart/af1.bin" 0
check_erased AF1 "$tmp/flash-uart/af1.bin" 9000 $((133120 - 9000))
if [[ -e $tmp/ttyKV || -L $tmp/ttyKV ]]; then
    echo "demo: the emulator left its link behind" >&2
    exit 1
fi

echo "demo: all images verified"
