#!/usr/bin/env bash
# Measures kv_flashprogram against the physical limits of its links and
# writes bench/RESULTS.md:
#   - serial: a full AF1 image through kv_modsim paced at 115200 baud, with
#     and without the wake-up preamble, as the tool's wall time over the
#     line time of every byte that crossed the line; the same for reading
#     the whole block back with kv_flashread;
#   - serial through a USB adapter's latency timer (kv_modsim
#     --adapter-latency 16 and 1): programming and reading a full block;
#   - TCP: one download exchange through kv_modsim on loopback over a bare
#     ping-pong of the same message sizes; reading a whole block;
#   - memory: peak resident size for three image sizes;
#   - CPU: instructions per image byte under callgrind;
#   - the Python package kvflash against the command line on the paced
#     line, one module and two at once (bench/python.py);
#   - the Google Benchmark micro-benchmarks.
# Every run is checked: the emulator's flash must hold the image afterwards,
# and a block read back must equal the emulator's flash.
#
#   bench/run.sh [BUILD_DIR] [OUTPUT]     (defaults: build, bench/RESULTS.md)
# Environment: BENCH_REPS (serial and memory runs per case, default 3),
# BENCH_STRICT=1 (exit 1 when a target is missed, not only on a wrong run).
# The --skip-blank figures come from bench/skip_blank.sh, and the browser
# build's from bench/web.py, appended by hand.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$here/RESULTS.md}
reps=${BENCH_REPS:-3}
baud=115200

die() { echo "bench: $*" >&2; exit 1; }

# The executables, wherever the build tree put them.
find_exe() {
    local f
    f=$(find "$build" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1)
    [ -n "$f" ] || die "$1 not found under $build (build the kv_bench_all target)"
    echo "$f"
}
tool=$(find_exe kv_flashprogram)
reader=$(find_exe kv_flashread)
modsim=$(find_exe kv_modsim)
launch=$(find_exe kv_bench_launch)
tcpbench=$(find_exe kv_bench_tcp)
micro=$(find "$build" -type f -name kv_bench_micro -perm -u+x 2>/dev/null | head -n 1 || true)

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_bench.XXXXXX")
# The emulator rewrites its flash files with fsync after every erase and
# copy, and flushes a trace line per frame; on tmpfs neither waits for a
# disk that other work on the machine may be keeping busy.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    flashroot=$(mktemp -d /dev/shm/kv_bench_flash.XXXXXX)
else
    flashroot=$work/flash
    mkdir -p "$flashroot"
fi
pids=()
cleanup() {
    local p
    for p in "${pids[@]:-}"; do
        if [ -n "$p" ]; then
            kill -TERM "$p" 2>/dev/null || true
            wait "$p" 2>/dev/null || true
        fi
    done
    rm -rf "$work" "$flashroot"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { echo "bench: $*" >&2; }

# ---------------------------------------------------------------------------
# Helpers

# median min max of the numbers on standard input
stats() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "nan nan nan"; exit}
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.6g %.6g %.6g\n", m, a[1], a[NR]}'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" "$2"; }
calc() { awk "BEGIN {printf \"$1\n\", $2}"; }

# Starts kv_modsim with the given options; sets modsim_pid and ready (the
# ready line). Waits at most 10 s for the ready line.
start_modsim() {
    local readyfile=$work/ready.$RANDOM
    "$modsim" "$@" >"$readyfile" 2>>"$work/modsim.err" &
    modsim_pid=$!
    pids+=("$modsim_pid")
    local i
    for i in $(seq 1 200); do
        if [ -s "$readyfile" ]; then
            ready=$(head -n 1 "$readyfile")
            return 0
        fi
        kill -0 "$modsim_pid" 2>/dev/null || die "kv_modsim did not start: $(cat "$work/modsim.err")"
        sleep 0.05
    done
    die "kv_modsim printed no ready line"
}
stop_modsim() {
    kill -TERM "$modsim_pid" 2>/dev/null || true
    wait "$modsim_pid" 2>/dev/null || true
    local kept=() p
    for p in "${pids[@]}"; do [ "$p" != "$modsim_pid" ] && kept+=("$p"); done
    pids=("${kept[@]:-}")
}

# A fresh flash directory whose AF1 holds only zero bytes, so that only a
# mass erase followed by the copy leaves the image there.
fresh_flash() {
    local d=$flashroot/$1
    rm -rf "$d"
    mkdir -p "$d"
    head -c 133120 /dev/zero >"$d/af1.bin"
    echo "$d"
}
# The AF1 block must read as the image followed by erased bytes.
verify_af1() {
    local dir=$1 image=$2 size
    size=$(stat -c %s "$image")
    cmp -s -n "$size" "$dir/af1.bin" "$image" || die "AF1 does not hold $image after the run ($dir)"
    if [ "$size" -lt 133120 ]; then
        tail -c +"$((size + 1))" "$dir/af1.bin" | cmp -s - <(head -c $((133120 - size)) /dev/zero | tr '\0' '\377') ||
            die "AF1 is not erased after the image ($dir)"
    fi
}

# Bytes on the line for `-e1 -1 image` as the protocol lays them out:
# three memory writes (8 + 10 bytes each), one download per 1496 bytes
# (8 + 12 + chunk), one copy (8 + 22); every reply is 8 + 2 bytes; with
# the preamble every request is preceded by (baud + 99) / 200 bytes.
protocol_bytes() {
    local size=$1 pre=$2
    awk -v s="$size" -v p="$pre" 'BEGIN {
        full = int(s / 1496); rest = s - full * 1496
        n = 3 + full + (rest > 0 ? 1 : 0) + 1
        req = 3 * 18 + full * 1516 + (rest > 0 ? 20 + rest : 0) + 30 + n * p
        printf "%d %d %d\n", n, req, n * 10 }'
}
# Bytes on the line for reading a whole block with kv_flashread: one dump
# request (8 + 10 bytes) per 378 words, each answered by 8 + 2 bytes and
# the words it asked for; with the preamble every request is preceded by
# (baud + 99) / 200 bytes.
read_protocol_bytes() {
    local size=$1 pre=$2
    awk -v s="$size" -v p="$pre" 'BEGIN {
        words = s / 4; full = int(words / 378); rest = words - full * 378
        n = full + (rest > 0 ? 1 : 0)
        rep = full * (10 + 4 * 378) + (rest > 0 ? 10 + 4 * rest : 0)
        printf "%d %d %d\n", n, n * (18 + p), rep }'
}

# From an emulator trace: frames, request bytes, reply bytes (UART framing
# added to each frame's payload length; preamble bytes, which the emulator
# drops while hunting, added per request).
trace_bytes() {
    awk -v p="$2" '
        $2 == "RX" { for (i = 3; i <= NF; i++) if ($i ~ /^flen=/) { n++; req += 8 + substr($i, 6) + p } }
        $2 == "TX" { for (i = 3; i <= NF; i++) if ($i ~ /^flen=/) { rep += 8 + substr($i, 6) } }
        END { printf "%d %d %d\n", n, req, rep }' "$1"
}

# Where the time beyond the line went, from an emulator trace. A frame's RX
# line is written once its last byte is through the line, its TX line when
# the reply is made. Between two RX lines the line must carry the reply
# to the first and the whole second request; anything more is overhead.
# Prints: median overhead per exchange (us), sum of overheads (ms), sum of
# the overheads above 2 ms (ms, stalls), emulator service time RX->TX (ms).
trace_overhead() {
    local each=$work/overheads.$RANDOM sums med
    sums=$(awk -v p="$2" -v baud="$baud" -v each="$each" '
        function line(n) { return n * 10 / baud }
        $2 == "RX" { for (i = 3; i <= NF; i++) if ($i ~ /^flen=/) {
            b = 8 + substr($i, 6) + p
            if (have) { d = ($1 - prx) - line(prep) - line(b); print d * 1e6 > each; sum += d; if (d > 0.002) stall += d }
            prx = $1; have = 1; rxt = $1 } }
        $2 == "TX" { for (i = 3; i <= NF; i++) if ($i ~ /^flen=/) { prep = 8 + substr($i, 6); svc += $1 - rxt } }
        END { printf "%.1f %.1f %.1f\n", sum * 1e3, stall * 1e3, svc * 1e3 }' "$1")
    med=$(stats <"$each" | cut -d' ' -f1)
    printf "%.0f %s\n" "$med" "$sums"
}

pass() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v <= lim) ? "PASS" : "MISS" }'; }
missed=0
note_target() { [ "$1" = PASS ] || missed=1; }

# ---------------------------------------------------------------------------
# Images

mkimage() { head -c "$1" /dev/urandom >"$work/img_$1.bin"; }
for s in 1024 65536 133120; do mkimage "$s"; done
full=$work/img_133120.bin

# ---------------------------------------------------------------------------
# Serial: full AF1 image at 115200 baud, preamble on and off

# One paced serial run, kept under the key KIND/MODE/LATENCY:
#   serial_case prog|read d1|d0 LATENCY_MS REP
# prog: kv_flashprogram -e1 -1 over a block of zero bytes, which must then
# hold the image; read: kv_flashread -1 of a block that holds the image,
# and the file read must equal the emulator's block. LATENCY_MS > 0 puts a
# USB adapter's latency timer on the bytes back to the tool.
declare -A ser_ratio ser_wall ser_line ser_bytes ser_check ser_diag ser_frames ser_rss
serial_case() {
    local kind=$1 mode=$2 lat=$3 rep=$4 pre=0
    local key=$kind/$mode/$lat tag=${kind}_${mode}_${lat}_$rep
    [ "$mode" = d1 ] && pre=$(( (baud + 99) / 200 ))
    local dir trace=$flashroot/trace_$tag stats_file=$work/launch_$tag errf=$work/stderr_$tag outf=$work/stdout_$tag
    local readback=$flashroot/read_$tag.bin cmd=() adapter=() filebytes=0 pn preq prep
    dir=$(fresh_flash "ser_$tag")
    if [ "$kind" = prog ]; then
        cmd=("$tool" -S "$work/tty" "-$mode" -e1 -1 "$full")
        read -r pn preq prep < <(protocol_bytes 133120 "$pre")
    else
        cp "$full" "$dir/af1.bin"
        # On tmpfs, like the flash files: the file's sync is not line time.
        cmd=("$reader" -S "$work/tty" "-$mode" -1 "$readback")
        read -r pn preq prep < <(read_protocol_bytes 133120 "$pre")
        filebytes=133120
    fi
    [ "$lat" != 0 ] && adapter=(--adapter-latency "$lat")
    start_modsim --uart --link "$work/tty" --baud "$baud" "${adapter[@]}" --flash-dir "$dir" --trace "$trace"
    "$launch" -o "$stats_file" -- "${cmd[@]}" >"$outf" 2>"$errf" ||
        die "serial run $key/$rep failed: $(cat "$errf")"
    stop_modsim
    if [ "$kind" = prog ]; then
        verify_af1 "$dir" "$full"
    else
        cmp -s "$readback" "$dir/af1.bin" && cmp -s "$readback" "$full" ||
            die "the block read back differs from the emulator's flash ($key/$rep)"
        rm -f "$readback"
    fi

    local wall wchar out_bytes tn treq trep
    wall=$(field wall_ns "$stats_file")
    wchar=$(field wchar "$stats_file")
    out_bytes=$(( $(stat -c %s "$errf") + $(stat -c %s "$outf") ))
    read -r tn treq trep < <(trace_bytes "$trace" "$pre")
    # Three counts of the request bytes must agree: the emulator's trace,
    # the protocol, and what the kernel saw the tool write (its write
    # calls less its standard output and error and the file it read into).
    # The replies: trace and protocol.
    local tooltx=$(( ${wchar:-0} - out_bytes - filebytes ))
    [ "$tn" = "$pn" ] && [ "$treq" = "$preq" ] && [ "$trep" = "$prep" ] && { [ -z "$wchar" ] || [ "$tooltx" = "$preq" ]; } ||
        die "byte counts disagree ($key/$rep): trace $tn/$treq/$trep, protocol $pn/$preq/$prep, tool wrote $tooltx"
    local total=$(( treq + trep ))
    local line_ns
    line_ns=$(calc "%.0f" "$total * 10 / $baud * 1e9")
    ser_wall[$key]+="$wall "
    ser_line[$key]=$line_ns
    ser_bytes[$key]="$treq $trep $total"
    ser_frames[$key]=$tn
    ser_check[$key]="trace $treq+$trep, protocol $preq+$prep, tool's writes $tooltx"
    ser_ratio[$key]+="$(calc "%.5f" "$wall / $line_ns") "
    ser_diag[$key]+="$(trace_overhead "$trace" "$pre" | tr ' ' ',') "
    ser_rss[$key]+="$(field maxrss_kb "$stats_file") "
    rm -f "$trace"
    log "serial $key run $rep: $(calc "%.3f" "$wall / 1e9") s, line $(calc "%.3f" "$line_ns / 1e9") s, ratio $(calc "%.4f" "$wall / $line_ns")"
}
# The adapter's timer is measured with the preamble on, as the tools run
# when -d is not given; the cases of one round follow each other, so that
# a busy spell of the machine touches them all alike.
adapter_lats="16 1"
for rep in $(seq 1 "$reps"); do
    for kind in prog read; do
        serial_case "$kind" d1 0 "$rep"
        serial_case "$kind" d0 0 "$rep"
    done
    for lat in $adapter_lats; do
        serial_case prog d1 "$lat" "$rep"
        serial_case read d1 "$lat" "$rep"
    done
done

# The same link without pacing: what one exchange costs in software alone
# (the tool, the pseudo-terminal both ways, the emulator), from the
# difference between the full image and 1 KiB (88 downloads).
declare -A unp_wall
dir=$(fresh_flash unpaced)
start_modsim --uart --link "$work/tty" --flash-dir "$dir"
for rep in $(seq 1 "$((reps * 3))"); do
    for s in 1024 133120; do
        "$launch" -o "$work/unp" -- "$tool" -S "$work/tty" -d0 -e1 -1 "$work/img_$s.bin" 2>/dev/null ||
            die "unpaced serial run failed"
        verify_af1 "$dir" "$work/img_$s.bin"
        unp_wall[$s]+="$(field wall_ns "$work/unp") "
    done
done
stop_modsim
read -r unp_small _ _ < <(echo "${unp_wall[1024]}" | tr ' ' '\n' | grep . | stats)
read -r unp_full _ _ < <(echo "${unp_wall[133120]}" | tr ' ' '\n' | grep . | stats)
unp_per_ex=$(calc "%.0f" "($unp_full - $unp_small) / 88 / 1000")

# System calls of the tool per frame on the serial line (64 KiB image,
# preamble off), when strace is there.
strace_table=""
if command -v strace >/dev/null 2>&1; then
    dir=$(fresh_flash strace)
    start_modsim --uart --link "$work/tty" --baud "$baud" --flash-dir "$dir"
    strace -f -c -o "$work/strace" "$tool" -S "$work/tty" -d0 -e1 -1 "$work/img_65536.bin" 2>/dev/null ||
        die "serial run under strace failed"
    stop_modsim
    verify_af1 "$dir" "$work/img_65536.bin"
    frames=$(protocol_bytes 65536 0 | cut -d' ' -f1)
    strace_table=$(awk -v f="$frames" '
        $NF ~ /^(read|write|poll|ppoll|clock_nanosleep|nanosleep|openat|fstat|lseek|ioctl|newfstatat)$/ && $4 ~ /^[0-9]+$/ {
            printf "| %s | %d | %.2f |\n", $NF, $4, $4 / f }' "$work/strace")
    strace_frames=$frames
fi

# ---------------------------------------------------------------------------
# TCP: exchange time against a bare ping-pong; tool runs; memory

dir=$(fresh_flash tcp)
start_modsim --tcp --port 0 --flash-dir "$dir"
port=${ready##*:}
[[ "$port" =~ ^[0-9]+$ ]] || die "no port in the ready line: $ready"

"$tcpbench" --port "$port" --exchanges 2000 --rounds 15 >"$work/tcp" || die "kv_bench_tcp failed"
tcp_summary=$(grep '^median' "$work/tcp")
tcp_rounds=$(grep '^round' "$work/tcp")
log "tcp: $tcp_summary"

# Whole tool runs over TCP: memory for three sizes; the difference between
# the full image and the 1 KiB image gives the tool's own time per
# exchange, with its start-up and the erase cancelled out.
declare -A tcp_wall tcp_rss
tcp_reps=$(( reps * 3 ))
for rep in $(seq 1 "$tcp_reps"); do
    for s in 1024 65536 133120; do
        f=$work/tcp_${s}_$rep
        "$launch" -o "$f" -- "$tool" -s 127.0.0.1 -p "$port" -e1 -1 "$work/img_$s.bin" 2>"$work/tcp_err" ||
            die "TCP run ($s bytes) failed: $(cat "$work/tcp_err")"
        verify_af1 "$dir" "$work/img_$s.bin"
        tcp_wall[$s]+="$(field wall_ns "$f") "
        tcp_rss[$s]+="$(field maxrss_kb "$f") "
    done
done

# Reading the whole block back, against the block the last run programmed.
tcp_read_walls=""
for rep in $(seq 1 "$tcp_reps"); do
    f=$work/tcp_read_$rep
    "$launch" -o "$f" -- "$reader" -s 127.0.0.1 -p "$port" -1 "$flashroot/tcp_read.bin" >/dev/null 2>"$work/tcp_err" ||
        die "TCP read failed: $(cat "$work/tcp_err")"
    cmp -s "$flashroot/tcp_read.bin" "$dir/af1.bin" && cmp -s "$flashroot/tcp_read.bin" "$full" ||
        die "the block read back over TCP differs from the emulator's flash"
    rm -f "$flashroot/tcp_read.bin"
    tcp_read_walls+="$(field wall_ns "$f") "
    tcp_rss[read]+="$(field maxrss_kb "$f") "
done

# System calls of the tool per frame over TCP.
tcp_strace_table=""
if command -v strace >/dev/null 2>&1; then
    strace -f -c -o "$work/strace_tcp" "$tool" -s 127.0.0.1 -p "$port" -e1 -1 "$full" 2>/dev/null ||
        die "TCP run under strace failed"
    verify_af1 "$dir" "$full"
    tcp_strace_table=$(awk '
        $NF ~ /^(read|write|poll|sendto|recvfrom|connect|socket|close)$/ && $4 ~ /^[0-9]+$/ {
            printf "| %s | %d | %.2f |\n", $NF, $4, $4 / 93 }' "$work/strace_tcp")
    strace -f -c -o "$work/strace_tcp_read" "$reader" -s 127.0.0.1 -p "$port" -1 "$flashroot/tcp_read.bin" >/dev/null 2>&1 ||
        die "TCP read under strace failed"
    cmp -s "$flashroot/tcp_read.bin" "$dir/af1.bin" || die "the block read back under strace differs from the emulator's flash"
    rm -f "$flashroot/tcp_read.bin"
    tcp_recv_prog=$(awk '$NF == "recvfrom" { print $4 }' "$work/strace_tcp")
    tcp_recv_read=$(awk '$NF == "recvfrom" { print $4 }' "$work/strace_tcp_read")
fi

# Two images: the pause between images (1000 ms) comes once.
"$launch" -o "$work/two" -- "$tool" -s 127.0.0.1 -p "$port" -1 "$work/img_1024.bin" -0 "$work/img_1024.bin" 2>/dev/null ||
    die "two-image run failed"
two_wall=$(field wall_ns "$work/two")

# Callgrind: instructions of the whole tool run per image byte.
cg_table=""
if command -v valgrind >/dev/null 2>&1; then
    for s in 1024 133120; do
        for rep in 1 2 3; do
            valgrind --tool=callgrind --callgrind-out-file="$work/cg_${s}_$rep" \
                "$tool" -s 127.0.0.1 -p "$port" -e1 -1 "$work/img_$s.bin" 2>/dev/null ||
                die "callgrind run failed"
            verify_af1 "$dir" "$work/img_$s.bin"
            sed -n 's/^summary: \([0-9]*\).*/\1/p;s/^totals: \([0-9]*\).*/\1/p' "$work/cg_${s}_$rep" | head -n 1 >>"$work/ir_$s"
        done
    done
    # Whole numbers: the counts are too large for stats' six digits.
    read -r ir_full ir_full_min ir_full_max < <(sort -n "$work/ir_133120" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}')
    read -r ir_small < <(sort -n "$work/ir_1024" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    ir_per_byte=$(calc "%.1f" "$ir_full / 133120")
    ir_marginal=$(calc "%.1f" "($ir_full - $ir_small) / (133120 - 1024)")
    cg_top=$(callgrind_annotate "$work/cg_133120_1" 2>/dev/null |
        awk '/^ *[0-9,]+ \( *[0-9.]+%\)/ && !/PROGRAM TOTALS/ {
                match($0, /^ *[0-9,]+ \( *[0-9.]+%\)/); ir = substr($0, RSTART, RLENGTH); sub(/^ */, "", ir)
                fn = substr($0, RLENGTH + 1); sub(/^ */, "", fn); sub(/ \[.*\]$/, "", fn)
                printf "| %s | `%s` |\n", ir, fn; if (++n == 8) exit }' || true)
fi
stop_modsim

# ---------------------------------------------------------------------------
# Micro-benchmarks

micro_out=""
if [ -n "$micro" ]; then
    "$micro" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_min_time=0.2 >"$work/micro" 2>/dev/null || die "kv_bench_micro failed"
    micro_out=$(grep -E '^(Benchmark|-|BM_)' "$work/micro" | grep -E '^(Benchmark|---|BM_.*_median)' || true)
fi

# ---------------------------------------------------------------------------
# Results

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
cores=$(nproc)
kernel=$(uname -sr)
compiler=$(c++ --version 2>/dev/null | head -n 1 || echo unknown)
cmake_cache=$(find "$build" -maxdepth 2 -name CMakeCache.txt | head -n 1)
if [ -n "$cmake_cache" ]; then
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cmake_cache")
    [ -n "$cxx" ] && compiler=$("$cxx" --version | head -n 1)
    btype=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cmake_cache")
fi
load=$(cut -d' ' -f1-3 /proc/loadavg)
date_now=$(date -u '+%Y-%m-%d %H:%M UTC')

# Tables of the serial cases, by key KIND/MODE/LATENCY.
med_of() { echo "${ser_wall[$1]}" | tr ' ' '\n' | grep . | stats | cut -d' ' -f1; }
# Frames, bytes, line time, wall time and ratio for -d1 and -d0, with the
# target of 1.02.
serial_ratio_table() {
    local kind=$1 mode key rq rp tot wm wmin wmax rm rmin rmax verdict label
    echo "| Preamble | Frames | Request bytes | Reply bytes | Line time | Wall time (median, min-max) | Ratio (median, min-max) | Target |"
    echo "|---|---|---|---|---|---|---|---|"
    for mode in d1 d0; do
        key=$kind/$mode/0
        read -r rq rp tot <<<"${ser_bytes[$key]}"
        read -r wm wmin wmax < <(echo "${ser_wall[$key]}" | tr ' ' '\n' | grep . | stats)
        read -r rm rmin rmax < <(echo "${ser_ratio[$key]}" | tr ' ' '\n' | grep . | stats)
        verdict=$(pass "$rm" 1.02); note_target "$verdict"
        label=$([ "$mode" = d1 ] && echo "on (-d1, $(( (baud + 99) / 200 )) bytes)" || echo "off (-d0)")
        echo "| $label | ${ser_frames[$key]} | $rq | $rp | $(calc "%.3f s" "${ser_line[$key]} / 1e9") | $(calc "%.3f s (%.3f-%.3f)" "$wm / 1e9, $wmin / 1e9, $wmax / 1e9") | $(calc "%.4f (%.4f-%.4f)" "$rm, $rmin, $rmax") | $verdict |"
    done
    echo
    echo "Byte counts, cross-checked on every run (they must agree or the bench stops):"
    for mode in d1 d0; do echo "- -$mode: ${ser_check[$kind/$mode/0]}."; done
}
# One row per run: where the time beyond the line went.
serial_diag_table() {
    local kind=$1 mode key i d med sum stall svc walls
    echo "| Preamble | Run | Overhead per exchange (median) | Sum of overheads | of which stalls > 2 ms | Emulator service time (request in -> reply made) | Wall - line (whole run) |"
    echo "|---|---|---|---|---|---|---|"
    for mode in d1 d0; do
        key=$kind/$mode/0
        i=0
        read -ra walls <<<"${ser_wall[$key]}"
        for d in ${ser_diag[$key]}; do
            IFS=, read -r med sum stall svc <<<"$d"
            echo "| -$mode | $((i + 1)) | ${med} us | ${sum} ms | ${stall} ms | ${svc} ms | $(calc "%.1f ms" "(${walls[$i]} - ${ser_line[$key]}) / 1e6") |"
            i=$((i + 1))
        done
    done
}

{
echo "# Benchmark results"
echo
echo "Written by \`bench/run.sh\` (\`make bench\`). Do not edit by hand."
echo
echo "| Machine | |"
echo "|---|---|"
echo "| CPU | $cpu |"
echo "| Cores | $cores |"
echo "| Kernel | $kernel |"
echo "| Compiler | $compiler (${btype:-default} build) |"
echo "| Date | $date_now |"
echo "| Load average at the end | $load |"
echo
echo "Every run below is checked: the emulator's AF1 block starts filled with"
echo "zero bytes, the run mass-erases it (\`-e1\`) and programs the image (\`-1\`),"
echo "and afterwards the block must hold the image followed by erased bytes."
echo "Every block read back with \`kv_flashread\` must equal the emulator's block."
echo

echo "## Serial line, 133,120-byte image into AF1 at $baud baud"
echo
echo "\`kv_flashprogram -S LINK -d1|-d0 -e1 -1 image\` against \`kv_modsim --uart --baud $baud\`,"
echo "$reps runs each. Line time = every byte that crossed the line in either"
echo "direction times 10 bit times. Target: wall time / line time <= 1.02."
echo
serial_ratio_table prog
echo
echo "Where the time beyond the line went, from the emulator's trace of each run"
echo "(between two consecutive requests the line must carry the reply to the"
echo "first and the whole second request; the rest is overhead):"
echo
serial_diag_table prog
echo
echo "The remainder of wall - line that the sum of overheads does not cover is"
echo "the tool's start (exec, loading, opening the port) before its first frame"
echo "and its exit after the last reply."
echo
echo "The same runs on an unpaced link (\`kv_modsim --uart\` without \`--baud\`, -d0,"
echo "$((reps * 3)) runs each of 1 KiB and the full image, medians"
echo "$(calc "%.1f" "$unp_small / 1e6") ms and $(calc "%.1f" "$unp_full / 1e6") ms): one exchange costs $unp_per_ex us in software"
echo "alone (tool, pseudo-terminal both ways, emulator). The rest of the overhead"
echo "per exchange above is the emulator's pacing: it starts a request's line"
echo "time when it has read the bytes (after the pseudo-terminal hand-off and"
echo "its own wake-up) and sleeps until the request's last byte is through the"
echo "line; the reply is booked from that point, not from the wake-up, and the"
echo "emulator runs with a timer slack of 1 us. Stalls are single exchanges that took"
echo "milliseconds longer: other work on the machine (see the load average)."
if [ -n "$strace_table" ]; then
    echo
    echo "System calls of the tool on the serial line (\`strace -f -c\`, 64 KiB image,"
    echo "-d0, $strace_frames frames; the counts include start-up and the image file):"
    echo
    echo "| Call | Count | Per frame |"
    echo "|---|---|---|"
    echo "$strace_table"
fi
echo

echo "## Serial line, reading AF1 whole at $baud baud"
echo
echo "\`kv_flashread -S LINK -d1|-d0 -1 file\` against \`kv_modsim --uart --baud $baud\`"
echo "whose AF1 holds a random image, $reps runs each: one dump request per 378"
echo "words, each answered with the words it asked for (8 + 2 + 1512 bytes on the"
echo "line for a whole one). The file read must equal the emulator's block or the"
echo "bench stops; it is written to tmpfs, like the flash files. Line time and"
echo "target as for programming."
echo
serial_ratio_table read
echo
echo "Where the time beyond the line went:"
echo
serial_diag_table read
echo

echo "## Serial line through a USB adapter's latency timer"
echo
echo "A USB serial adapter passes what the module sends to the host in packets of"
echo "62 bytes; a partial packet waits until the adapter's latency timer, started"
echo "by its first byte, runs out. \`kv_modsim --adapter-latency MS\` holds the"
echo "bytes back to the tool the same way. A full block programmed (\`-e1 -1\`)"
echo "and read back (\`kv_flashread -1\`) at $baud baud with the preamble on (-d1,"
echo "what the tools do when -d is not given), $reps runs each; the 0 ms rows are"
echo "the runs above."
echo
echo "| Case | Latency timer | Line time | Wall time (median, min-max) | Ratio to line time (median, min-max) | Longer than at 0 ms | Per exchange |"
echo "|---|---|---|---|---|---|---|"
declare -A lat_pct lat_per_ex
for kind in prog read; do
    base=$(med_of "$kind/d1/0")
    for lat in 0 $adapter_lats; do
        key=$kind/d1/$lat
        read -r wm wmin wmax < <(echo "${ser_wall[$key]}" | tr ' ' '\n' | grep . | stats)
        read -r rm rmin rmax < <(echo "${ser_ratio[$key]}" | tr ' ' '\n' | grep . | stats)
        lat_pct[$key]=$(calc "%.1f" "($wm - $base) / $base * 100")
        lat_per_ex[$key]=$(calc "%.2f" "($wm - $base) / ${ser_frames[$key]} / 1e6")
        label=$([ "$kind" = prog ] && echo "program" || echo "read back")
        if [ "$lat" = 0 ]; then
            more="(base)" per="-"
        else
            more="${lat_pct[$key]} %" per="${lat_per_ex[$key]} ms"
        fi
        echo "| $label | $lat ms | $(calc "%.3f s" "${ser_line[$key]} / 1e9") | $(calc "%.3f s (%.3f-%.3f)" "$wm / 1e9, $wmin / 1e9, $wmax / 1e9") | $(calc "%.4f (%.4f-%.4f)" "$rm, $rmin, $rmax") | $more | $per |"
    done
done
echo
echo "Programming waits for the whole timer on every exchange: each reply is 10"
echo "bytes, less than a packet. Reading loses less: the full packets of a reply"
echo "pass at once and only its tail (1522 = 24 x 62 + 34 bytes on the line) waits."
# The same delay per exchange against the shorter line time without the
# preamble: an estimate, not a run.
d0_pct=$(calc "%.0f" "${lat_per_ex[prog/d1/16]} * 1e6 * ${ser_frames[prog/d0/0]} / $(med_of prog/d0/0) * 100")
echo
echo "**For a user:** on a USB serial adapter that keeps its latency timer at 16 ms"
echo "(an FTDI adapter whose driver ignores the low-latency request), expect"
echo "programming a full block to take ${lat_pct[prog/d1/16]} % longer and reading it back"
echo "${lat_pct[read/d1/16]} % longer (about $d0_pct % for programming with -d0, whose line time is shorter);"
echo "set the adapter's latency timer to 1 ms (Linux: \`/sys/bus/usb-serial/devices/ttyUSBn/latency_timer\`;"
echo "Windows: the port's advanced settings), which leaves ${lat_pct[prog/d1/1]} % and ${lat_pct[read/d1/1]} %."
echo

echo "## TCP, one download exchange through kv_modsim on loopback"
echo
read -r tool_ns pp_ns ratio rmin rmax btool bpp bratio <<<"$(echo "$tcp_summary" | awk '{for (i=2;i<=NF;i++) {split($i,a,"="); v[a[1]]=a[2]} print v["tool_ns"], v["pingpong_ns"], v["ratio"], v["ratio_min"], v["ratio_max"], v["best_tool_ns"], v["best_pingpong_ns"], v["best_ratio"]}')"
tcp_verdict=$(pass "$ratio" 1.1); note_target "$tcp_verdict"
echo "\`kv_bench_tcp\`: KHI_DL_DL through the library's server transport against"
echo "\`kv_modsim --tcp\` (request message 4 + 6 + 12 + 1496 bytes, reply 4 + 6 + 2),"
echo "against a bare ping-pong of the same sizes between two sockets (a forked"
echo "peer), measured in turns (slices of 200): 15 rounds of 2000 exchanges each."
echo
echo "| Download exchange (median) | Bare ping-pong (median) | Ratio (median, min-max of rounds) | Target <= 1.1 |"
echo "|---|---|---|---|"
echo "| $(calc "%.1f us" "$tool_ns / 1000") | $(calc "%.1f us" "$pp_ns / 1000") | $(calc "%.3f (%.3f-%.3f)" "$ratio, $rmin, $rmax") | $tcp_verdict |"
echo
echo "Best round of each side (noise only adds time): download exchange"
echo "$(calc "%.1f us" "$btool / 1000"), ping-pong $(calc "%.1f us" "$bpp / 1000"), ratio $(calc "%.3f" "$bratio"). When the median and the best"
echo "ratio differ much, the machine was busy (load average above): on a"
echo "saturated machine every wake-up waits for a CPU, and the emulator's"
echo "poll loop has one more of them per exchange than the bare peer."
echo
echo "<details><summary>Rounds</summary>"
echo
echo '```'
echo "$tcp_rounds"
echo '```'
echo "</details>"
echo
read -r w1 w1min w1max < <(echo "${tcp_wall[1024]}" | tr ' ' '\n' | grep . | stats)
read -r w64 _ _ < <(echo "${tcp_wall[65536]}" | tr ' ' '\n' | grep . | stats)
read -r wf wfmin wfmax < <(echo "${tcp_wall[133120]}" | tr ' ' '\n' | grep . | stats)
per_ex=$(calc "%.1f" "($wf - $w1) / 88 / 1000")
echo "Whole tool runs (\`-s 127.0.0.1 -p PORT -e1 -1 image\`, $tcp_reps runs each, median):"
echo "1 KiB $(calc "%.2f ms" "$w1 / 1e6"), 64 KiB $(calc "%.2f ms" "$w64 / 1e6"), 133,120 bytes $(calc "%.2f ms" "$wf / 1e6") ($(calc "%.2f-%.2f" "$wfmin / 1e6, $wfmax / 1e6"))."
echo "The difference between the full image (89 downloads) and 1 KiB (1 download)"
echo "gives the tool's own time per download exchange, start-up and erase"
echo "cancelled: $per_ex us, $(calc "%.2f" "$per_ex * 1000 / $pp_ns") times the ping-pong. This is only a rough check on"
echo "the figure above: the start-up of a process varies by milliseconds, which"
echo "is as much as the 88 exchanges together."
echo
if [ -n "$tcp_strace_table" ]; then
    echo "System calls of the tool over TCP (\`strace -f -c\`, full image, 93 frames;"
    echo "counts include identify, register and unregister):"
    echo
    echo "| Call | Count | Per frame |"
    echo "|---|---|---|"
    echo "$tcp_strace_table"
    echo
    echo "The tool reads nothing ahead: a message is its header, then exactly the payload"
    echo "the header announces, so that the next message stays on the connection for"
    echo "the next receive: ${tcp_recv_prog:-?} recvfrom calls for the 93 frames above, and ${tcp_recv_read:-?} for"
    echo "reading AF1 whole (89 dump frames); both counts include identify and register."
    echo "A download exchange thus makes one send and two receive calls where the bare"
    echo "ping-pong makes one of each; that second call is most of the gap to the"
    echo "ping-pong above ($(calc "%.3f" "$ratio"), $tcp_verdict), the rest is the library's work on a"
    echo "message and the emulator's side."
    echo
fi
read -r trw trwmin trwmax < <(echo "$tcp_read_walls" | tr ' ' '\n' | grep . | stats)
echo "Reading AF1 whole (\`kv_flashread -s 127.0.0.1 -p PORT -1 file\`, 89 dump exchanges"
echo "of up to 1512 bytes, $tcp_reps runs, checked against the emulator's block): median"
echo "$(calc "%.2f ms" "$trw / 1e6") ($(calc "%.2f-%.2f" "$trwmin / 1e6, $trwmax / 1e6")) for the whole run, start-up included. No target: on"
echo "loopback the time is that of the processes, not of a line."
echo
echo "Two 1 KiB images (\`-1 a -0 b\`): $(calc "%.1f ms" "$two_wall / 1e6"), of which 1000 ms is the"
echo "pause between images; it is not part of any ratio above."
echo

echo "## Memory"
echo
echo "Peak resident size of the tools (getrusage of the child, ru_maxrss)."
echo "Target: at most 4 MiB and flat across image sizes."
echo
echo "| Run | Peak RSS (median, min-max) |"
echo "|---|---|"
allmax=0
for s in 1024 65536 133120; do
    read -r m mn mx < <(echo "${tcp_rss[$s]}" | tr ' ' '\n' | grep . | stats)
    [ "${mx%.*}" -gt "$allmax" ] && allmax=${mx%.*}
    echo "| $s bytes | $m KiB ($mn-$mx) |"
done
for mode in d1 d0; do
    read -r m mn mx < <(echo "${ser_rss[prog/$mode/0]}" | tr ' ' '\n' | grep . | stats)
    [ "${mx%.*}" -gt "$allmax" ] && allmax=${mx%.*}
    echo "| 133120 bytes, serial -$mode | $m KiB ($mn-$mx) |"
done
# kv_flashread holds the whole block it reads.
for src in "TCP:${tcp_rss[read]}" "serial -d1:${ser_rss[read/d1/0]}" "serial -d0:${ser_rss[read/d0/0]}"; do
    read -r m mn mx < <(echo "${src#*:}" | tr ' ' '\n' | grep . | stats)
    [ "${mx%.*}" -gt "$allmax" ] && allmax=${mx%.*}
    echo "| kv_flashread, AF1 whole, ${src%%:*} | $m KiB ($mn-$mx) |"
done
verdict=$(pass "$allmax" 4096); note_target "$verdict"
echo
echo "Largest: $allmax KiB: $verdict."
echo

echo "## CPU"
echo
if [ -n "${ir_full:-}" ]; then
    echo "Instructions of a whole TCP run (\`valgrind --tool=callgrind\`, total Ir of the"
    echo "process including the dynamic loader, 3 runs, median):"
    echo
    echo "| Image | Total Ir | Ir per image byte |"
    echo "|---|---|---|"
    echo "| 1024 bytes | $ir_small | $(calc "%.1f" "$ir_small / 1024") |"
    echo "| 133120 bytes | $ir_full ($ir_full_min-$ir_full_max) | $ir_per_byte |"
    echo
    echo "Marginal cost (full image less 1 KiB, per extra byte): $ir_marginal Ir per byte."
    if [ -n "$cg_top" ]; then
        echo
        echo "Most expensive functions (self Ir, full image):"
        echo
        echo "| Ir | Function |"
        echo "|---|---|"
        echo "$cg_top"
    fi
else
    echo "valgrind is not installed: no instruction counts."
fi
echo

# The Python package (kvflash, through libkvflash) against the command line
# on the same paced line: its own section, written by bench/python.py
# (exit status 3: a target missed).
if [ -x /usr/bin/python3 ]; then
    pystatus=0
    BENCH_STRICT=1 /usr/bin/python3 "$here/python.py" --build "$build" --reps "$reps" || pystatus=$?
    case $pystatus in
        0) ;;
        3) missed=1 ;;
        *) die "bench/python.py failed" ;;
    esac
    echo
fi

echo "## Micro-benchmarks (Google Benchmark, median of 3 repetitions)"
echo
if [ -n "$micro_out" ]; then
    echo '```'
    echo "$micro_out"
    echo '```'
else
    echo "kv_bench_micro was not built (libbenchmark-dev missing)."
fi
} >"$out"

log "results written to $out"
if [ "$missed" = 1 ]; then
    log "a target was missed (see $out)"
    [ "${BENCH_STRICT:-0}" = 1 ] && exit 1
fi
exit 0
