#!/usr/bin/env bash
# scripts/gang.sh against emulated modules:
#   1. eight modules on pseudo-terminals, four at a time, the first of
#      which refuses its copy: that module fails, the other seven pass and
#      hold the image;
#   2. a debug-server module that refuses its first copy, with --retries 2,
#      and a serial one: both pass, and the job log is kept;
#   3. bad command lines end with status 2 before anything runs.
#
#   tests/gang_test.sh KV_FLASHPROGRAM KV_MODSIM
#
# Exit status 77 (a skip for ctest) when GNU parallel is missing, except
# under CI, which must run it.
set -euo pipefail

tool=$1
sim=$2
gang=$(cd "$(dirname "$0")/.." && pwd)/scripts/gang.sh

if ! parallel --version 2>/dev/null | grep -q '^GNU parallel'; then
    if [[ -n ${CI:-} ]]; then
        echo "gang_test: GNU parallel is not installed (scripts/deps.sh installs it for make test)" >&2
        exit 1
    fi
    echo "GNU parallel is not installed (apt-get install parallel; make test installs it as root)"
    exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_gang_test.XXXXXX")
pids=()
cleanup() {
    local status=$? pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# start_sim NAME OPTION...: kv_modsim with its flash in $tmp/NAME, its ready
# line in $tmp/NAME.ready.
start_sim() {
    local name=$1
    shift
    "$sim" --flash-dir "$tmp/$name" --ready-file "$tmp/$name.ready" "$@" \
        >"$tmp/$name.out" 2>&1 &
    pids+=($!)
}

# wait_ready NAME...: each emulator's ready file is there (bounded: 10 s in
# all, only so that a broken emulator cannot hang the test).
wait_ready() {
    local name tries=0
    for name in "$@"; do
        until [[ -s $tmp/$name.ready ]]; do
            tries=$((tries + 1))
            if [[ $tries -gt 200 ]]; then
                echo "gang_test: kv_modsim $name did not become ready:" >&2
                cat "$tmp/$name.out" >&2
                exit 1
            fi
            sleep 0.05
        done
    done
}

# run_gang OUTFILE ARG...: gang.sh with ARG; its status in $gang_status.
run_gang() {
    local out=$1
    shift
    set +e
    timeout 120 "$gang" --tool "$tool" "$@" >"$out" 2>&1
    gang_status=$?
    set -e
}

# The table row of a module: "MODULE  RESULT  TIME".
row() {
    grep -E "^$(printf '%s' "$2" | sed 's/[][\.*^$/]/\\&/g') +(PASS|FAIL) " "$1" || true
}

head -c 3000 /dev/urandom >"$tmp/app.bin"
size=$(stat -c %s "$tmp/app.bin")

echo "== 8 modules on pseudo-terminals, m1 refuses its copy"
names=()
devices=()
for i in 1 2 3 4 5 6 7 8; do
    fault=()
    [[ $i -ne 1 ]] || fault=(--fault refuse-copy=1)
    start_sim "m$i" --uart --link "$tmp/tty$i" "${fault[@]}"
    names+=("m$i")
    devices+=("$tmp/tty$i")
done
wait_ready "${names[@]}"
run_gang "$tmp/gang8.out" --jobs 4 "${devices[@]}" -- -d0 -e1 -1 "$tmp/app.bin"
cat "$tmp/gang8.out"
[[ $gang_status -eq 1 ]] || fail "8 modules: exit status $gang_status, expected 1"
[[ $(grep -cE ' (PASS|FAIL) \(' "$tmp/gang8.out") -eq 8 ]] || fail "8 modules: the table has not 8 rows"
grep -q "^gang: 7 of 8 modules passed$" "$tmp/gang8.out" || fail "8 modules: no '7 of 8' summary"
[[ $(row "$tmp/gang8.out" "$tmp/tty1") == *"FAIL (exit 1)"* ]] || fail "m1: not FAIL (exit 1) in the table"
grep -q "^$tmp/tty1"$'\t'"Error Programming Flash" "$tmp/gang8.out" || fail "m1: its failure line is not tagged with its device"
cmp -s -n "$size" "$tmp/app.bin" "$tmp/m1/af1.bin" && fail "m1: the refused image is in flash"
for i in 2 3 4 5 6 7 8; do
    [[ $(row "$tmp/gang8.out" "$tmp/tty$i") == *"PASS (exit 0)"* ]] || fail "m$i: not PASS (exit 0) in the table"
    cmp -s -n "$size" "$tmp/app.bin" "$tmp/m$i/af1.bin" || fail "m$i: the image is not in AF1"
done

echo "== A debug server that refuses the first copy, with --retries 2, and a serial module"
start_sim tcp --port 0 --fault refuse-copy=1
start_sim ser --uart --link "$tmp/ttyS"
wait_ready tcp ser
port=$(sed 's/.*://' "$tmp/tcp.ready")
run_gang "$tmp/gang2.out" --retries 2 --joblog "$tmp/joblog" \
    "127.0.0.1:$port" "$tmp/ttyS" -- -d0 -1 "$tmp/app.bin"
cat "$tmp/gang2.out"
[[ $gang_status -eq 0 ]] || fail "retries: exit status $gang_status, expected 0"
[[ $(row "$tmp/gang2.out" "127.0.0.1:$port") == *"PASS (exit 0)"* ]] || fail "retries: the server module did not pass"
[[ $(row "$tmp/gang2.out" "$tmp/ttyS") == *"PASS (exit 0)"* ]] || fail "retries: the serial module did not pass"
cmp -s -n "$size" "$tmp/app.bin" "$tmp/tcp/af1.bin" || fail "retries: the image is not in the server module's AF1"
[[ $(grep -c $'^[12]\t' "$tmp/joblog") -eq 2 ]] || fail "retries: the job log has not one line per module"

echo "== Bad command lines"
bad_cases=(
    "no module|-- -1 $tmp/app.bin"
    "not a module|ttyUSB0 -- -1 $tmp/app.bin"
    "a module twice|$tmp/ttyS $tmp/ttyS -- -1 $tmp/app.bin"
    "a port among the passed options|$tmp/ttyS -- -S $tmp/tty2 -1 $tmp/app.bin"
    "an unknown option|--bogus $tmp/ttyS -- -1 $tmp/app.bin"
)
for c in "${bad_cases[@]}"; do
    read -r -a words <<<"${c#*|}"
    run_gang "$tmp/bad.out" "${words[@]}"
    [[ $gang_status -eq 2 ]] || fail "${c%%|*}: exit status $gang_status, expected 2"
    grep -q '^gang: ' "$tmp/bad.out" || fail "${c%%|*}: no message"
    grep -qE '(PASS|FAIL) \(' "$tmp/bad.out" && fail "${c%%|*}: a module was run"
done

if [[ $failures -ne 0 ]]; then
    echo "gang_test: $failures checks failed" >&2
    exit 1
fi
echo "gang_test: all checks passed"
