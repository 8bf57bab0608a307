#!/usr/bin/env bash
# Programs the same images into many modules at once: one kv_flashprogram
# run per module, with --verify, run side by side by GNU parallel (package
# `parallel`), which also retries and keeps the job log. A failed module
# does not stop the others. Ends with a table of every module's result and
# time, and exit status 0 only when every module passed.
#
#   scripts/gang.sh [OPTION]... MODULE... -- [kv_flashprogram OPTION]...
#
# See usage() below and docs/PRODUCTION.md.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: gang.sh [OPTION]... MODULE... -- [kv_flashprogram OPTION]...

Runs kv_flashprogram with the given options and --verify once for every
MODULE, several at a time, and prints a table of the results.

A MODULE is one of
  /dev/ttyUSB0   a serial device, as an absolute path    (-S /dev/ttyUSB0)
  3              a COM port number                        (-S 3)
  host:port      a debug server                           (-s host -p port)

Options:
  --tool PATH         the kv_flashprogram to run (default: $KV_FLASHPROGRAM,
                      else kv_flashprogram from PATH)
  -j, --jobs N        at most N modules at a time (default: all of them)
  --retries N         run a failing module up to N times in all (default: 1)
  --job-timeout SECS  end a module's run after SECS seconds (default: none)
  --joblog FILE       keep GNU parallel's job log in FILE
  -h, --help          this text

Exit status: 0 when every module passed, 1 when any failed, 2 for a usage
error.
EOF
}

die_usage() {
    echo "gang: $*" >&2
    echo "Try 'gang.sh --help'." >&2
    exit 2
}

# module_args MODULE: the kv_flashprogram options that select MODULE, in
# the array margs. Fails for anything else.
module_args() {
    local m=$1
    if [[ $m == /* ]]; then
        # -S maps an absolute path to itself on Linux (serialPort_deviceFor).
        margs=(-S "$m")
    elif [[ $m =~ ^[0-9]+$ ]]; then
        margs=(-S "$m")
    elif [[ $m =~ ^([^:/[:space:]]+):([0-9]+)$ ]]; then
        margs=(-s "${BASH_REMATCH[1]}" -p "${BASH_REMATCH[2]}")
    else
        return 1
    fi
}

# One module's run, as GNU parallel starts it: the tool and its options come
# NUL-separated in the file $KV_GANG_ARGS (so that no shell and none of
# parallel's replacement strings touch them), the module as the argument.
if [[ ${1:-} == --run-one ]]; then
    mapfile -d '' -t args <"$KV_GANG_ARGS"
    module_args "$2" || exit 2
    exec "${args[0]}" "${margs[@]}" "${args[@]:1}"
fi

tool=${KV_FLASHPROGRAM:-kv_flashprogram}
jobs=
retries=1
job_timeout=
joblog=
modules=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --) shift; break ;;
        -h | --help) usage; exit 0 ;;
        --tool | -j | --jobs | --retries | --job-timeout | --joblog)
            [[ $# -ge 2 ]] || die_usage "$1 needs a value"
            case $1 in
                --tool) tool=$2 ;;
                -j | --jobs) jobs=$2 ;;
                --retries) retries=$2 ;;
                --job-timeout) job_timeout=$2 ;;
                --joblog) joblog=$2 ;;
            esac
            shift 2 ;;
        -*) die_usage "unknown option $1" ;;
        *) modules+=("$1"); shift ;;
    esac
done
# What is left goes to every kv_flashprogram run.
tool_opts=("$@")

[[ ${#modules[@]} -gt 0 ]] || die_usage "no MODULE given"
# All modules at once by default. Not parallel's -j0, which first probes
# how many processes the system allows: a noticeable wait for a handful.
[[ -n $jobs ]] || jobs=${#modules[@]}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die_usage "--jobs takes a number from 1"
[[ $retries =~ ^[1-9][0-9]*$ ]] || die_usage "--retries takes a number from 1"
[[ -z $job_timeout || $job_timeout =~ ^[1-9][0-9]*$ ]] || die_usage "--job-timeout takes seconds"
declare -A seen=()
for m in "${modules[@]}"; do
    module_args "$m" || die_usage "$m: not a device path, a COM number or host:port"
    # The same port twice would only make the second run fail as busy.
    [[ -z ${seen[$m]:-} ]] || die_usage "$m is given twice"
    seen[$m]=1
done
# The module list alone chooses the port of each run; the same option
# among the passed ones would take that choice away (getopt keeps the last).
for o in "${tool_opts[@]}"; do
    case $o in
        -s* | -p* | -S*) die_usage "$o: the MODULE list gives -s, -p and -S" ;;
    esac
done
verify=(--verify)
for o in "${tool_opts[@]}"; do
    if [[ $o == --verify ]]; then
        verify=()
    fi
done

if ! parallel --version 2>/dev/null | grep -q '^GNU parallel'; then
    echo "gang: GNU parallel not found (Debian: apt-get install parallel)" >&2
    exit 2
fi
if [[ $tool == */* && ! -x $tool ]] || ! command -v "$tool" >/dev/null; then
    echo "gang: $tool not found: give --tool or set KV_FLASHPROGRAM" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_gang.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
printf '%s\0' "$tool" "${verify[@]}" "${tool_opts[@]}" >"$tmp/args"
[[ -n $joblog ]] || joblog=$tmp/joblog

popts=(--jobs "$jobs" --retries "$retries" --joblog "$joblog" --tag)
[[ -z $job_timeout ]] || popts+=(--timeout "$job_timeout")
# parallel's own exit status counts the failed jobs; the job log tells
# which, and the table below goes by it. Each module's output comes in one
# piece, every line tagged with its module.
set +e
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
KV_GANG_ARGS=$tmp/args parallel "${popts[@]}" -q bash "$self" --run-one ::: "${modules[@]}" </dev/null
set -e

# The job log: one line per module (its last try), Seq counting the modules
# in the order given; columns Seq Host Starttime JobRuntime Send Receive
# Exitval Signal Command.
declare -A status=() signal=() runtime=()
while IFS=$'\t' read -r seq _ _ rt _ _ ev sig _; do
    [[ $seq =~ ^[0-9]+$ ]] || continue
    status[$seq]=$ev
    signal[$seq]=$sig
    runtime[$seq]=${rt// /}
done <"$joblog"

width=6
for m in "${modules[@]}"; do
    [[ ${#m} -le $width ]] || width=${#m}
done
passed=0
echo
printf '%-*s  %-16s  %s\n' "$width" MODULE RESULT TIME
for i in "${!modules[@]}"; do
    seq=$((i + 1))
    if [[ -z ${status[$seq]:-} ]]; then
        result="FAIL (not run)"
        time=-
    else
        time="${runtime[$seq]} s"
        if [[ ${signal[$seq]} != 0 ]]; then
            result="FAIL (signal ${signal[$seq]})"
        elif [[ ${status[$seq]} == 0 ]]; then
            result="PASS (exit 0)"
            passed=$((passed + 1))
        else
            result="FAIL (exit ${status[$seq]})"
        fi
    fi
    printf '%-*s  %-16s  %s\n' "$width" "${modules[$i]}" "$result" "$time"
done
echo "gang: $passed of ${#modules[@]} modules passed"
[[ $passed -eq ${#modules[@]} ]]
