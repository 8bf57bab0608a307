#!/usr/bin/env bash
# scripts/gang.sh against emulated modules:
#   1. eight modules on pseudo-terminals, four at a time, the first of
#      which refuses its copy: that module fails, the other seven pass and
#      hold the image;
#   2. a debug-server module that refuses its first copy, with --retries 2,
#      and a serial one: both pass, and the job log is kept;
#   3. eight units from a CSV, each with its own --data MAC address, one
#      of which refuses its copy, and one --log: the log holds eight valid
#      records, the summary names the failure, the others hold the image
#      and their MAC; then the same without --verify (--no-verify);
#   4. bad command lines and bad images end with status 2 before anything
#      runs;
#   5. FILE.csv as written by other tools: CRLF line ends, comments and
#      empty lines, quoted fields, the header required; a unit's options
#      that select the link, the unit, the log or the events refused in
#      every spelling; a unit whose option the tool refuses shows the
#      tool's line;
#   6. time limits (the runs' default --timeout, --job-timeout) and SIGINT.
#
#   tests/gang_test.sh KV_FLASHPROGRAM KV_MODSIM
#
# Exit status 77 (a skip for ctest) when GNU parallel or jq is missing, except
# under CI, which must run it.
set -euo pipefail

tool=$1
sim=$2
gang=$(cd "$(dirname "$0")/.." && pwd)/scripts/gang.sh

if ! parallel --version 2>/dev/null | grep -q '^GNU parallel' || ! command -v jq >/dev/null; then
    if [[ -n ${CI:-} ]]; then
        echo "gang_test: GNU parallel or jq is not installed (scripts/deps.sh installs them for make test)" >&2
        exit 1
    fi
    echo "GNU parallel or jq is not installed (apt-get install parallel jq; make test installs them as root)"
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
grep -q -- "-S $tmp/ttyS .*-d0 -1 $tmp/app.bin" "$tmp/joblog" ||
    fail "retries: the job log does not name the serial module's run: $(cat "$tmp/joblog")"
grep -q -- "-s 127.0.0.1 -p $port .*-1 $tmp/app.bin" "$tmp/joblog" ||
    fail "retries: the job log does not name the server module's run"

echo "== 8 units from a CSV, each with its MAC address, u3 refuses its copy, one log"
macs=()
{
    echo "module,unit,options"
    for i in 1 2 3 4 5 6 7 8; do
        fault=()
        [[ $i -ne 3 ]] || fault=(--fault refuse-copy=1)
        start_sim "u$i" --uart --link "$tmp/utty$i" "${fault[@]}"
        [[ $i -ne 3 ]] || u3_pid=${pids[-1]}
        macs+=("02:00:00:00:00:0$i")
        echo "$tmp/utty$i, SN-000$i ,--data 0x0801F800:${macs[$((i - 1))]}"
    done
} >"$tmp/units.csv"
wait_ready u1 u2 u3 u4 u5 u6 u7 u8
run_gang "$tmp/units.out" --units "$tmp/units.csv" --log "$tmp/batch.jsonl" --jobs 4 \
    -- -d0 -e1 -1 "$tmp/app.bin"
cat "$tmp/units.out"
[[ $gang_status -eq 1 ]] || fail "units: exit status $gang_status, expected 1"
grep -q "^gang: 7 of 8 units passed$" "$tmp/units.out" || fail "units: no '7 of 8 units' summary"
grep -qE "^SN-0003 +$tmp/utty3 +FAIL \(exit 1\) +[0-9.]+ s +Program AF1: Protocol error$" "$tmp/units.out" ||
    fail "units: the summary does not name SN-0003's failure line"
[[ $(grep -cE '^SN-000[1245678] .* PASS \(exit 0\) ' "$tmp/units.out") -eq 7 ]] || fail "units: not 7 PASS rows"
[[ $(grep -c '^gang: image ' "$tmp/units.out") -eq 1 ]] || fail "units: the image is not checked exactly once"
# The log: eight records, valid against the schema, one per unit; the
# refused unit's says why; the others hold the image and their own MAC.
[[ $(wc -l <"$tmp/batch.jsonl") -eq 8 ]] || fail "units: the log has not 8 lines"
python=/usr/bin/python3
[[ -x $python ]] || python=python3
set +e
"$python" "$(dirname "$0")/validate_json.py" "$(dirname "$0")/../docs/schema/run-record.schema.json" \
    "$tmp/batch.jsonl"
valid=$?
set -e
[[ $valid -eq 0 || ($valid -eq 77 && -z ${CI:-}) ]] || fail "units: the log does not pass the schema"
[[ $(jq -r .unit "$tmp/batch.jsonl" | sort | tr '\n' ' ') == "SN-0001 SN-0002 SN-0003 SN-0004 SN-0005 SN-0006 SN-0007 SN-0008 " ]] ||
    fail "units: the log does not hold each unit once"
[[ $(jq -r 'select(.unit == "SN-0003") | "\(.result) \(.exit) \(.error)"' "$tmp/batch.jsonl") == "failed 1 Program AF1: Protocol error" ]] ||
    fail "units: SN-0003's record does not say why it failed"
[[ $(jq -r 'select(.result == "ok") | [.images[].verified] | map(tostring) | join(",")' "$tmp/batch.jsonl" | sort -u) == "true,true" ]] ||
    fail "units: the passed units' images are not all verified"
for i in 1 2 4 5 6 7 8; do
    cmp -s -n "$size" "$tmp/app.bin" "$tmp/u$i/af1.bin" || fail "u$i: the image is not in AF1"
    mac=$(od -A n -t x1 -j $((0x1F800)) -N 6 "$tmp/u$i/af1.bin" | tr -d ' \n' | sed 's/../&:/g; s/:$//')
    [[ $mac == "${macs[$((i - 1))]}" ]] || fail "u$i: MAC $mac in flash, expected ${macs[$((i - 1))]}"
done
cmp -s -n "$size" "$tmp/app.bin" "$tmp/u3/af1.bin" && fail "u3: the refused image is in flash"

echo "== Again only the units that failed, taken from the log (as docs/PRODUCTION.md does it)"
jq -rs 'map(select(.unit != null)) | group_by(.unit)[] | last
        | select(.result != "ok") | .unit' "$tmp/batch.jsonl" >"$tmp/failed.txt"
awk -F, 'NR == FNR { bad[$0]; next }
        { u = $2; gsub(/^ +| +$/, "", u) } FNR == 1 || u in bad' \
    "$tmp/failed.txt" "$tmp/units.csv" >"$tmp/again.csv"
[[ $(tail -n +2 "$tmp/again.csv" | cut -d, -f2) == " SN-0003 " ]] || fail "again: again.csv is not SN-0003 alone"
# The module that refused its copy is fixed: a new emulator on its link.
kill "$u3_pid" 2>/dev/null || true
wait "$u3_pid" 2>/dev/null || true
start_sim u3b --uart --link "$tmp/utty3"
wait_ready u3b
run_gang "$tmp/again.out" --units "$tmp/again.csv" --log "$tmp/batch.jsonl" -- -d0 -e1 -1 "$tmp/app.bin"
[[ $gang_status -eq 0 ]] || fail "again: exit status $gang_status, expected 0"
[[ $(wc -l <"$tmp/batch.jsonl") -eq 9 ]] || fail "again: the log has not 9 lines"
[[ -z $(jq -rs 'map(select(.unit != null)) | group_by(.unit)[] | last | select(.result != "ok") | .unit' \
    "$tmp/batch.jsonl") ]] || fail "again: a unit still has a failed last record"
mac=$(od -A n -t x1 -j $((0x1F800)) -N 6 "$tmp/u3b/af1.bin" | tr -d ' \n' | sed 's/../&:/g; s/:$//')
[[ $mac == "${macs[2]}" ]] || fail "again: u3's MAC $mac in flash, expected ${macs[2]}"

echo "== --no-verify: the units again, without the read-back"
run_gang "$tmp/noverify.out" --no-verify --units "$tmp/units.csv" \
    --log "$tmp/noverify.jsonl" -- -d0 -e1 -1 "$tmp/app.bin"
[[ $gang_status -eq 0 ]] || fail "--no-verify: exit status $gang_status, expected 0"
[[ $(jq -r '[.images[].verified] | map(tostring) | join(",")' "$tmp/noverify.jsonl" | sort -u) == "null,null" ]] ||
    fail "--no-verify: an image was read back"

echo "== Bad command lines"
bad_cases=(
    "no module|-- -1 $tmp/app.bin"
    "not a module|ttyUSB0 -- -1 $tmp/app.bin"
    "a module twice|$tmp/ttyS $tmp/ttyS -- -1 $tmp/app.bin"
    "a port among the passed options|$tmp/ttyS -- -S $tmp/tty2 -1 $tmp/app.bin"
    "an unknown option|--bogus $tmp/ttyS -- -1 $tmp/app.bin"
    "a missing image|$tmp/ttyS -- -e1 -1 $tmp/none.bin"
    "an empty image|$tmp/ttyS -- -a 0x0801F800:$tmp/empty.bin"
    "a log among the passed options|$tmp/ttyS -- --log $tmp/x.jsonl -1 $tmp/app.bin"
    "modules and units|$tmp/ttyS --units $tmp/units.csv -- -1 $tmp/app.bin"
    "a unit twice|--units $tmp/twice.csv -- -1 $tmp/app.bin"
    "a unit without an id|--units $tmp/noid.csv -- -1 $tmp/app.bin"
    "a unit that names a port|--units $tmp/port.csv -- -1 $tmp/app.bin"
)
: >"$tmp/empty.bin"
printf 'module,unit\n%s,A\n%s,A\n' "$tmp/tty1" "$tmp/tty2" >"$tmp/twice.csv"
printf 'module,unit\n%s,\n' "$tmp/tty1" >"$tmp/noid.csv"
printf 'module,unit,options\n%s,A,-S %s\n' "$tmp/tty1" "$tmp/tty2" >"$tmp/port.csv"
for c in "${bad_cases[@]}"; do
    read -r -a words <<<"${c#*|}"
    run_gang "$tmp/bad.out" "${words[@]}"
    [[ $gang_status -eq 2 ]] || fail "${c%%|*}: exit status $gang_status, expected 2"
    grep -q '^gang: ' "$tmp/bad.out" || fail "${c%%|*}: no message"
    grep -qE '(PASS|FAIL) \(' "$tmp/bad.out" && fail "${c%%|*}: a module was run"
done

echo "== FILE.csv: CRLF line ends, comments, empty lines, quoted fields"
# Each unit's MAC goes into its flash, so that a dropped or misread line
# shows.
for i in 1 2 3 4; do
    start_sim "c$i" --uart --link "$tmp/ctty$i"
done
wait_ready c1 c2 c3 c4
{
    printf '# units of tray 7\r\n'
    printf '\r\n'
    printf 'module,unit,options\r\n'
    printf '%s,SN-C1,--data 0x0801F800:02:00:00:00:00:c1\r\n' "$tmp/ctty1"
    printf '# SN-C0 is out for repair\r\n'
    printf '   \r\n'
    printf '%s,"quoted, unit",--data 0x0801F800:02:00:00:00:00:c2\r\n' "$tmp/ctty2"
    printf '"%s", "SN-C3" ,"--dat 0x0801F800:02:00:00:00:00:c3"\r\n' "$tmp/ctty3"
    printf '%s,"say ""hi""",--data=0x0801F800:02:00:00:00:00:c4' "$tmp/ctty4"
} >"$tmp/crlf.csv"
run_gang "$tmp/crlf.out" --units "$tmp/crlf.csv" --log "$tmp/crlf.jsonl" -- -d0 -e1 -1 "$tmp/app.bin"
cat "$tmp/crlf.out"
[[ $gang_status -eq 0 ]] || fail "crlf: exit status $gang_status, expected 0"
grep -q "^gang: $tmp/crlf.csv:3 taken as the header: module,unit,options$" "$tmp/crlf.out" ||
    fail "crlf: the header line is not named"
[[ $(jq -r .unit "$tmp/crlf.jsonl" 2>/dev/null | sort | tr '\n' '|') == 'SN-C1|SN-C3|quoted, unit|say "hi"|' ]] ||
    fail "crlf: the units are not SN-C1, 'quoted, unit', SN-C3, 'say \"hi\"': $(jq -r .unit "$tmp/crlf.jsonl" | tr '\n' '|')"
for i in 1 2 3 4; do
    mac=$(od -A n -t x1 -j $((0x1F800)) -N 6 "$tmp/c$i/af1.bin" 2>/dev/null | tr -d ' \n' | sed 's/../&:/g; s/:$//' || true)
    [[ $mac == "02:00:00:00:00:c$i" ]] || fail "crlf: c$i: MAC $mac in flash, expected 02:00:00:00:00:c$i"
done

echo "== FILE.csv: refused before anything runs"
csv_cases=(
    "no header|$tmp/ctty1,SN-1"
    "no header, a COM port|3,SN-1"
    "a quote left open|module,unit
$tmp/ctty1,\"SN, 1"
    "text after a quote|module,unit
$tmp/ctty1,\"SN\"x"
    "a quote inside a field|module,unit
$tmp/ctty1,SN\"1"
    "--unit|module,unit,options
$tmp/ctty1,SN-1,--unit OTHER"
    "--uni|module,unit,options
$tmp/ctty1,SN-1,--uni OTHER"
    "--unit=|module,unit,options
$tmp/ctty1,SN-1,--unit=OTHER"
    "--lo|module,unit,options
$tmp/ctty1,SN-1,--lo $tmp/other.jsonl"
    "--json|module,unit,options
$tmp/ctty1,SN-1,--js"
    "-vp|module,unit,options
$tmp/ctty1,SN-1,-vp 7414"
    "-S|module,unit,options
$tmp/ctty1,SN-1,-S$tmp/ctty2"
    "-s|module,unit,options
$tmp/ctty1,SN-1,-s otherhost"
    "-d|module,unit,options
$tmp/ctty1,SN-1,-d1"
    "-e|module,unit,options
$tmp/ctty1,SN-1,-e1"
    "--timeout|module,unit,options
$tmp/ctty1,SN-1,--timeout 5"
    "a word|module,unit,options
$tmp/ctty1,SN-1,app.bin"
)
for c in "${csv_cases[@]}"; do
    printf '%s\n' "${c#*|}" >"$tmp/refused.csv"
    run_gang "$tmp/refused.out" --units "$tmp/refused.csv" -- -d0 -1 "$tmp/app.bin"
    [[ $gang_status -eq 2 ]] || fail "csv ${c%%|*}: exit status $gang_status, expected 2"
    grep -q "^gang: $tmp/refused.csv:[12]: " "$tmp/refused.out" ||
        fail "csv ${c%%|*}: no message with the line number: $(cat "$tmp/refused.out")"
    grep -qE '(PASS|FAIL) \(' "$tmp/refused.out" && fail "csv ${c%%|*}: a module was run"
done
common_cases=(
    "-vp|-vp 7414"
    "--uni|--uni OTHER"
    "--lo|--lo $tmp/other.jsonl"
    "--log=|--log=$tmp/other.jsonl"
    "-vS|-vS$tmp/ctty2"
)
for c in "${common_cases[@]}"; do
    read -r -a words <<<"${c#*|}"
    run_gang "$tmp/refused.out" "$tmp/ctty1" -- -1 "$tmp/app.bin" "${words[@]}"
    [[ $gang_status -eq 2 ]] || fail "common ${c%%|*}: exit status $gang_status, expected 2"
    grep -q '^gang: ' "$tmp/refused.out" || fail "common ${c%%|*}: no message"
done

echo "== A unit whose option the tool refuses: its line in the table and its record"
printf 'module,unit,options\n%s,SN-Z,--data 0x0801F800:ZZ\n%s,SN-OK\n' "$tmp/ctty1" "$tmp/ctty2" >"$tmp/zz.csv"
run_gang "$tmp/zz.out" --units "$tmp/zz.csv" --log "$tmp/zz.jsonl" -- -d0 -1 "$tmp/app.bin"
cat "$tmp/zz.out"
[[ $gang_status -eq 1 ]] || fail "zz: exit status $gang_status, expected 1"
grep -qE "^SN-Z +$tmp/ctty1 +FAIL \(exit 1\) +[0-9.]+ s +Bad --data Option: Invalid argument$" "$tmp/zz.out" ||
    fail "zz: the table does not show the refused option's line"
[[ $(jq -r 'select(.unit == "SN-Z") | "\(.result) \(.error)"' "$tmp/zz.jsonl" 2>/dev/null || true) == "failed Bad --data Option: Invalid argument" ]] ||
    fail "zz: SN-Z's record does not say why it failed"

echo "== Time limits: the runs' --timeout, --job-timeout"
start_sim mute --port 0 --fault silence-after=5 --trace "$tmp/mute.trace"
wait_ready mute
mute_port=$(sed 's/.*://' "$tmp/mute.ready")
run_gang "$tmp/t1.out" --joblog "$tmp/t1.joblog" --timeout 1 "127.0.0.1:$mute_port" -- -e1 -1 "$tmp/app.bin"
cat "$tmp/t1.out"
[[ $gang_status -eq 1 ]] || fail "--timeout: exit status $gang_status, expected 1"
grep -qE "^127\.0\.0\.1:$mute_port +FAIL \(exit 1\) +[0-9.]+ s +[A-Za-z0-9 ]+: Connection timed out$" "$tmp/t1.out" ||
    fail "--timeout: the row does not say the run timed out"
grep -q -- "--timeout 1 " "$tmp/t1.joblog" || fail "--timeout: the run was not given --timeout 1"
run_gang "$tmp/t2.out" --joblog "$tmp/t2.joblog" "$tmp/ctty1" -- -d0 -1 "$tmp/app.bin"
grep -q -- "--timeout 60 " "$tmp/t2.joblog" || fail "the runs' default --timeout 60 is not given"
run_gang "$tmp/t3.out" --joblog "$tmp/t3.joblog" "$tmp/ctty1" -- -d0 -1 "$tmp/app.bin" --timeout 7
grep -q -- "--timeout 7" "$tmp/t3.joblog" && ! grep -q -- "--timeout 60" "$tmp/t3.joblog" ||
    fail "a --timeout of the passed options is not the run's own"
run_gang "$tmp/t4.out" --timeout 0 --job-timeout 1 "127.0.0.1:$mute_port" -- -e1 -1 "$tmp/app.bin"
cat "$tmp/t4.out"
[[ $gang_status -eq 1 ]] || fail "--job-timeout: exit status $gang_status, expected 1"
grep -qE "^127\.0\.0\.1:$mute_port +FAIL \(timed out\) +[0-9.]+ s +timed out after 1 s \(--job-timeout\)$" "$tmp/t4.out" ||
    fail "--job-timeout: the row does not say the run timed out"

echo "== SIGINT: the interrupted unit, exit status 130"
: >"$tmp/mute.trace"
printf 'module,unit\n127.0.0.1:%s,SN-INT\n' "$mute_port" >"$tmp/int.csv"
# A script's background job starts with SIGINT ignored, which no trap can
# undo: perl puts the default back before the gang starts.
perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' "$gang" --tool "$tool" --timeout 0 \
    --units "$tmp/int.csv" --log "$tmp/int.jsonl" -- -e1 -1 "$tmp/app.bin" >"$tmp/int.out" 2>&1 &
gang_pid=$!
# The module has gone silent once it saw its fifth frame (bounded wait).
tries=0
until [[ $(grep -c . "$tmp/mute.trace" 2>/dev/null || true) -ge 5 ]]; do
    tries=$((tries + 1))
    [[ $tries -lt 400 ]] || break
    sleep 0.05
done
kill -INT "$gang_pid" 2>/dev/null || true
set +e
wait "$gang_pid"
int_status=$?
set -e
cat "$tmp/int.out"
[[ $int_status -eq 130 ]] || fail "SIGINT: exit status $int_status, expected 130"
grep -qE "^SN-INT +127\.0\.0\.1:$mute_port +interrupted " "$tmp/int.out" ||
    fail "SIGINT: the unit's row does not say interrupted"
[[ $(jq -r .result "$tmp/int.jsonl" 2>/dev/null || true) == interrupted ]] || fail "SIGINT: the record does not say interrupted"

if [[ $failures -ne 0 ]]; then
    echo "gang_test: $failures checks failed" >&2
    exit 1
fi
echo "gang_test: all checks passed"
