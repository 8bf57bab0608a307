#!/bin/sh
# The checks that run inside the virtual machine (busybox sh, started by
# its /init): kv_flashprogram and kv_flashread on /dev/ttyS1 (the 8250
# driver on an emulated 16550) and /dev/ttyUSB0 (ftdi_sio on an emulated
# FTDI adapter), each joined to a kv_modsim --uart on the host.
#
# The share (/mnt) holds the programs (bin/), the images and the expected
# output (work/, made by scripts/realdrivers.sh). Each check appends one
# line to /mnt/results:
#     PASS <device> <check>
#     FAIL <device> <check>: <reason>
# and END when all are done; what each run printed goes to /mnt/logs.
# What only the host can do (compare the emulator's flash files, stop an
# emulator) the script asks for through /mnt/sync: it writes req.N (N
# counts from 1) and waits for ack.N.
set -u
share=/mnt
fp=$share/bin/kv_flashprogram
fr=$share/bin/kv_flashread
gh=$share/bin/guesthelp
out=/tmp/out
logs=$share/logs
mkdir -p "$out" "$logs"
cd "$share/work" || exit 1
. ./params.sh # images, addresses, the user region

dev=
result() {
    echo "$*" >>"$share/results"
    echo "$*"
}
pass() { result "PASS $dev $1"; }
fail() { result "FAIL $dev $1: $2"; }

# ---- the host's part ----
seq=0
post() {
    seq=$((seq + 1))
    echo "$*" >"$share/sync/req.$seq.part"
    mv "$share/sync/req.$seq.part" "$share/sync/req.$seq"
}
# Waits for the host's answer to the last request; 60 s only stop a hang.
await() {
    n=0
    while [ ! -e "$share/sync/ack.$seq" ]; do
        n=$((n + 1))
        [ $n -le 6000 ] || return 1
        usleep 10000
    done
}

# ---- waiting for conditions ----
# Whether process $1 is still running (a child that has ended stays a
# zombie until it is waited for, and kill -0 still finds it).
running() {
    [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null
}
# Waits until file $2 has a line matching $3 while process $1 runs; 60 s
# only stop a hang. Fails when the process ended first.
await_line() {
    n=0
    until grep -q "$3" "$2" 2>/dev/null; do
        running "$1" || return 1
        n=$((n + 1))
        [ $n -le 6000 ] || return 1
        usleep 10000
    done
}
# Waits for process $1 and leaves its exit status in $status; after $2
# seconds it is killed (status 137), only so that a hang cannot stall the
# whole test.
reap() {
    (sleep "$2" && kill -KILL "$1") 2>/dev/null &
    watchdog=$!
    wait "$1"
    status=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
}
now_ms() { "$gh" ms; }

# ---- the low-latency setting ----
# The 16550's ASYNC_LOW_LATENCY flag ("on"/"off", TIOCGSERIAL), or the
# adapter's latency timer in milliseconds, which ftdi_sio sets to 1 for
# low latency and otherwise to what the adapter said when it was plugged
# in (16 on a real FTDI chip, 0 on QEMU's). $usual holds the setting as
# the device came, read before its first run.
latency() {
    case $dev in
    ttyUSB*) cat "/sys/bus/usb-serial/devices/$dev/latency_timer" ;;
    *) "$gh" lowlatency "/dev/$dev" ;;
    esac
}
latency_low() { case $dev in ttyUSB*) echo 1 ;; *) echo on ;; esac; }
# restored CHECK WHEN: the setting is back to $usual.
restored() {
    now=$(latency)
    if [ "$usual" = "$(latency_low)" ]; then
        fail "$1" "the device came with low latency on ($usual): nothing to restore"
    elif [ "$now" != "$usual" ]; then
        fail "$1" "it is $now $2, before the first run it was $usual"
    else
        pass "$1"
    fi
}

# ---- one run, its status and its output ----
# run_expecting CHECK STATUS EXPECTED_STDERR EXPECTED_STDOUT PROGRAM ARG...
# Runs the program on the device under test; the check passes when the
# status and both streams are exactly as expected (files in work/).
run_expecting() {
    check=$1 want=$2 experr=$3 expout=$4
    shift 4
    "$@" >"$out/stdout" 2>"$out/stderr"
    status=$?
    cp "$out/stdout" "$logs/$dev.$check.out"
    cp "$out/stderr" "$logs/$dev.$check.err"
    if [ "$status" -ne "$want" ]; then
        fail "$check" "status $status, not $want; last line: $(tail -n 1 "$out/stderr")"
    elif ! cmp -s "$out/stderr" "$experr"; then
        fail "$check" "standard error is not $experr: $(diff "$experr" "$out/stderr" | sed -n '3,6p' | tr '\n' '|')"
    elif ! cmp -s "$out/stdout" "$expout"; then
        fail "$check" "standard output is not $expout: $(diff "$expout" "$out/stdout" | sed -n '3,6p' | tr '\n' '|')"
    else
        return 0
    fi
    return 1
}

# The host compares the emulator's flash files with the two images and
# prints the check's line itself.
host_flash() {
    post flash "$dev" "$1" "$2" "$3"
    await || fail "$1" "the host did not answer"
}

# ---- the checks of one device ----
whole_runs() {
    run_expecting run 0 expect-run.txt empty.txt \
        "$fp" -S "/dev/$dev" -e1 -e0,63 -1 "$af1_a" -a "$region_addr:$region_a" -v && pass run
    host_flash flash "$af1_a" "$region_a"
    restored lowlatency-restored "after the run"
    run_expecting run-verify 0 expect-run-verify.txt empty.txt \
        "$fp" -S "/dev/$dev" -e1 -e0,63 -1 "$af1_b" -a "$region_addr:$region_b" -v --verify && pass run-verify
    host_flash flash-verify "$af1_b" "$region_b"
}

reading_back() {
    rm -f "$out/af1.bin"
    if run_expecting flashread-1 0 empty.txt empty.txt "$fr" -S "/dev/$dev" -1 "$out/af1.bin"; then
        if cmp -s "$out/af1.bin" "$af1_b"; then
            pass flashread-1
        else
            fail flashread-1 "the file read back is not $af1_b"
        fi
    fi
    run_expecting flashread-c 0 expect-compare.txt empty.txt \
        "$fr" -S "/dev/$dev" -c -1 "$af1_b" -a "$region_addr:$region_b" -v && pass flashread-c
    run_expecting flashread-c-differs 1 expect-differs.txt empty.txt \
        "$fr" -S "/dev/$dev" -c -1 "$af1_bad" && pass flashread-c-differs
    run_expecting flashread-m 0 empty.txt expect-map.txt "$fr" -S "/dev/$dev" -m && pass flashread-m
}

# A run in one-byte chunks is still downloading long after its first dot
# (133120 exchanges, each through the guest's driver, the emulated device
# and the host), so the checks below find it mid-download; a run that has
# ended all the same fails them instead of passing by chance.
start_long_run() {
    "$gh" sigdfl "$fp" -S "/dev/$dev" -d0 -z 1 -1 "$af1_a" -v >"$out/long.out" 2>"$out/long.err" &
    long=$!
    await_line "$long" "$out/long.err" '^\.'
}

interrupted() {
    checks="lowlatency-during busy sigint lowlatency-after-sigint"
    if ! start_long_run; then
        reap "$long" 1
        for c in $checks; do
            fail "$c" "the run did not start downloading (status $status): $(tail -n 1 "$out/long.err")"
        done
        return
    fi
    now=$(latency)
    if ! running "$long"; then
        fail lowlatency-during "the run ended before the setting was read"
    elif [ "$now" != "$(latency_low)" ]; then
        fail lowlatency-during "it is $now during the run, not $(latency_low)"
    else
        pass lowlatency-during
    fi
    if run_expecting busy 1 expect-busy.txt empty.txt "$fp" -S "/dev/$dev" -d0 -1 "$af1_a"; then
        if running "$long"; then pass busy; else fail busy "the first run ended meanwhile"; fi
    fi
    running "$long"
    was_running=$?
    t0=$(now_ms)
    kill -INT "$long"
    reap "$long" 15
    echo "$(($(now_ms) - t0))" >"$logs/$dev.sigint.ms"
    cp "$out/long.err" "$logs/$dev.sigint.err"
    # At -v the failure line follows the dots of the chunks sent.
    last=$(tail -n 1 "$out/long.err" | sed 's/^\.*//')
    if [ $was_running -ne 0 ]; then
        fail sigint "the run had ended (status $status) before SIGINT"
    elif [ "$status" -ne 130 ]; then
        fail sigint "status $status, not 130; last line: $last"
    elif [ "$last" != "Program AF1: Interrupted system call" ]; then
        fail sigint "last line: $last"
    else
        pass sigint
    fi
    restored lowlatency-after-sigint "after the interrupted run"
    # The next run opens the port at once, and AF1 still holds what the
    # last complete run put there.
    run_expecting reopen 0 expect-reopen.txt empty.txt "$fr" -S "/dev/$dev" -c -1 "$af1_b" -v && pass reopen
}

# The adapter goes away mid-run: the host stops its emulator, QEMU sees the
# pseudo-terminal hang up and detaches the USB device. The time counts from
# the request, so the host's own delay counts against the bound.
pulled() {
    if ! start_long_run; then
        reap "$long" 1
        fail pull "the run did not start downloading (status $status): $(tail -n 1 "$out/long.err")"
        return
    fi
    t0=$(now_ms)
    post pull "$dev"
    reap "$long" 15
    t1=$(now_ms)
    if ! await; then
        fail pull "the host did not answer"
        return
    fi
    ms=$((t1 - t0))
    echo "$ms" >"$logs/$dev.pull.ms"
    cp "$out/long.err" "$logs/$dev.pull.err"
    last=$(tail -n 1 "$out/long.err" | sed 's/^\.*//')
    if [ "$status" -ne 1 ]; then
        fail pull "status $status, not 1, after $ms ms; last line: $last"
    elif [ $ms -ge 1000 ]; then
        fail pull "the run ended $ms ms after the adapter went"
    else
        case $last in
        "Program AF1: "*) pass pull ;;
        *) fail pull "last line: $last" ;;
        esac
    fi
}

for dev in $devices; do
    if [ ! -c "/dev/$dev" ]; then
        fail device "/dev/$dev does not exist"
        continue
    fi
    usual=$(latency)
    whole_runs
    reading_back
    interrupted
    case $dev in ttyUSB*) pulled ;; esac
done
result END
