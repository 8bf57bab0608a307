#!/usr/bin/env bash
# --skip-blank on the serial line: a program that fills only part of a full
# AF1 image (the rest 0xFF), programmed after a mass erase through kv_modsim
# paced at 115200 baud with the module's own flash times on
# (--flash-timing), with and without --skip-blank. Two images: 40 KiB of
# program at the start, and 20 KiB at each end with the blank run in the
# middle. Each run's wall time is given as a ratio to the full image's line
# time: the line time of every byte that crossed the line in the run
# without the option (its frames, preambles and replies, from the
# emulator's trace). Every run is checked: AF1 must hold the image
# afterwards. Prints a Markdown section on standard output.
#
#   bench/skip_blank.sh [BUILD_DIR]       (default: build)
# Environment: BENCH_REPS (runs per case, default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
reps=${BENCH_REPS:-3}
baud=115200
# A page erase of 20 ms, a mass erase of 40 ms, 4 ms to program a page and
# 50 ns a byte to move it out of shared RAM: the order of a small NOR
# flash's data sheet.
timing=erase-ms=20,mass-ms=40,program-us=4000,copy-ns=50
block=133120
preamble=576

die() { echo "bench: $*" >&2; exit 1; }
find_exe() {
    local f
    f=$(find "$build" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1)
    [ -n "$f" ] || die "$1 not found under $build"
    echo "$f"
}
tool=$(find_exe kv_flashprogram)
modsim=$(find_exe kv_modsim)

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_bench_skip.XXXXXX")
modsim_pid=
cleanup() {
    if [ -n "$modsim_pid" ]; then
        kill -TERM "$modsim_pid" 2>/dev/null || true
        wait "$modsim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The two images: deterministic bytes with no 0xFF among them (so that the
# program's part is sent whole), padded with 0xFF to the full block.
python3 - "$work" "$block" <<'EOF'
import sys
work, block = sys.argv[1], int(sys.argv[2])
def program(n, seed):
    return bytes((seed + i * 7 + (i >> 8)) % 255 for i in range(n))
front = program(40 * 1024, 3)
open(f"{work}/front.bin", "wb").write(front + b"\xff" * (block - len(front)))
half = 20 * 1024
middle = program(half, 5) + b"\xff" * (block - 2 * half) + program(half, 9)
open(f"{work}/middle.bin", "wb").write(middle)
EOF

# Bytes on the line from a trace: requests (with the preamble) and replies.
line_bytes() {
    awk -v p="$preamble" '
        $2 == "RX" { for (i = 3; i <= NF; i++) if ($i ~ /^flen=/) req += 8 + substr($i, 6) + p }
        $2 == "TX" { for (i = 3; i <= NF; i++) if ($i ~ /^flen=/) rep += 8 + substr($i, 6) }
        END { printf "%d\n", req + rep }' "$1"
}

# One run: prints "wall_seconds line_bytes copies".
run_one() {
    local image=$1; shift
    local flash=$work/flash trace=$work/trace ready=$work/ready
    rm -rf "$flash" "$trace" "$ready"
    mkdir -p "$flash"
    head -c "$block" /dev/zero >"$flash/af1.bin"
    "$modsim" --uart --link "$work/tty" --baud "$baud" --flash-dir "$flash" --flash-timing "$timing" \
        --trace "$trace" --ready-file "$ready" >/dev/null 2>>"$work/modsim.err" &
    modsim_pid=$!
    local i
    for i in $(seq 1 200); do
        [ -s "$ready" ] && break
        kill -0 "$modsim_pid" 2>/dev/null || die "kv_modsim did not start: $(cat "$work/modsim.err")"
        sleep 0.05
    done
    [ -s "$ready" ] || die "kv_modsim printed no ready line"
    local t0 t1
    t0=$(date +%s%N)
    "$tool" -S "$work/tty" -e1 -1 "$image" "$@" >/dev/null 2>"$work/tool.err" ||
        die "run of $image $* failed: $(cat "$work/tool.err")"
    t1=$(date +%s%N)
    kill -TERM "$modsim_pid" 2>/dev/null || true
    wait "$modsim_pid" 2>/dev/null || true
    modsim_pid=
    cmp -s "$flash/af1.bin" "$image" || die "AF1 does not hold $image after the run $*"
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e9}') $(line_bytes "$trace") $(grep -c ' FLASH program ' "$trace")"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

echo "## --skip-blank: a partly filled AF1 image at 115200 baud"
echo
echo "\`bench/skip_blank.sh build\` ($(date -u +%Y-%m-%d), $(uname -m), $(nproc) CPUs shared with other work):"
echo "kv_modsim --uart --baud $baud --flash-timing $timing; each run \`-S TTY -e1 -1 IMAGE\` with the"
echo "wake-up preamble, then AF1 compared with the image. Full line time: the line time of every"
echo "byte that crossed the line in the run without the option. Median of $reps runs."
echo
echo "| Image | Option | Time | Copies | Bytes on the line | Time / full image's line time |"
echo "|---|---|---|---|---|---|"
for image in front middle; do
    full_line=
    for opt in "" --skip-blank; do
        walls=() bytes= copies=
        for rep in $(seq 1 "$reps"); do
            read -r wall bytes copies < <(run_one "$work/$image.bin" $opt)
            walls+=("$wall")
            echo "bench: $image ${opt:-plain} run $rep: $wall s, $bytes bytes, $copies copies" >&2
        done
        wall=$(printf '%s\n' "${walls[@]}" | median)
        [ -z "$opt" ] && full_line=$(awk -v b="$bytes" -v r="$baud" 'BEGIN {printf "%.3f", b * 10 / r}')
        ratio=$(awk -v w="$wall" -v l="$full_line" 'BEGIN {printf "%.3f", w / l}')
        case $image in
        front) what="40 KiB program, 0xFF to the end of the block" ;;
        middle) what="20 KiB, 0xFF, 20 KiB" ;;
        esac
        echo "| $what | ${opt:-none} | $wall s | $copies | $bytes | **$ratio** (full image's line time $full_line s) |"
    done
done
echo
echo "Goal: with --skip-blank at most 0.35 of the full image's line time."
