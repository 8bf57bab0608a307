#!/usr/bin/env bash
# Programs the same images into many modules at once: one kv_flashprogram
# run per module, with --verify unless told otherwise, run side by side by
# GNU parallel (package `parallel`), which also retries and keeps the job
# log. A failed module does not stop the others. The modules come as a list
# on the command line or as a CSV file of units (link, unit id, per-unit
# options such as --data with a MAC address); every run appends its record
# to one --log for the batch. Ends with a table of every unit's result, time
# and failure line, and exit status 0 only when every one passed.
#
# Installed as kv_gang; see usage() below and docs/PRODUCTION.md.
#
# Each run gets --json, its events going to a file of its own: the progress
# lines on a terminal and the failure lines of the table are read from them
# (with jq), so that nothing has to be picked out of the tool's text.
set -euo pipefail

# "gang" as scripts/gang.sh, "kv_gang" once installed.
name=$(basename "$0" .sh)

usage() {
    cat <<EOF
Usage: $name [OPTION]... MODULE... -- [kv_flashprogram OPTION]...
       $name [OPTION]... --units FILE.csv -- [kv_flashprogram OPTION]...

Runs kv_flashprogram with the given options and --verify once for every
MODULE (or every unit of FILE.csv), several at a time, and prints a table
of the results.

A MODULE is one of
  /dev/ttyUSB0   a serial device, as an absolute path    (-S /dev/ttyUSB0)
  3              a COM port number                        (-S 3)
  host:port      a debug server                           (-s host -p port)

FILE.csv starts with a header line; each further line is one unit:
  MODULE,UNIT ID[,kv_flashprogram OPTION...]
  /dev/ttyUSB0,SN-0001,--data 0x0801F800:02:00:00:00:00:01
The options of the third column are split at spaces and go to that unit's
run only; they may be image and data options only (-w, -0, -1, -a, --data,
--image). A field in double quotes may hold commas ("SN, 1"; "" is a
quote). Empty lines, lines that start with # and the CR of CRLF line ends
are skipped. A first line that reads as a unit is refused: the header is
required.

Options:
  --units FILE.csv    the units of the batch, instead of a MODULE list
  --log FILE          every run appends its record to FILE (kv_flashprogram
                      --log, with --unit ID from FILE.csv)
  --no-verify         leave out the --verify that is added by default
  --tool PATH         the kv_flashprogram to run (default: \$KV_FLASHPROGRAM,
                      else kv_flashprogram from PATH)
  -j, --jobs N        at most N modules at a time (default: all of them)
  --retries N         run a failing module up to N times in all (default: 1)
  --job-timeout SECS  end a module's run after SECS seconds (default: none)
  --timeout SECS      give each run --timeout SECS: a debug server silent
                      that long fails the run (default: 60; 0: none; a
                      --timeout among the kv_flashprogram options wins)
  --joblog FILE       keep GNU parallel's job log in FILE
  -h, --help          this text

Every image that the options name is checked once before any module starts.
On a terminal, one progress line per module shows the step under way.

Exit status: 0 when every module passed, 1 when any failed, 2 for a usage
error or an image that cannot be read (nothing was run), 128 + the signal
number when stopped by SIGINT (130) or SIGTERM (143).
EOF
}

die_usage() {
    echo "$name: $*" >&2
    echo "Try '$name --help'." >&2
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

# One module's run, as GNU parallel starts it: MODULE and its number. The
# tool and the options of every run come NUL-separated in $KV_GANG_DIR/args,
# the unit's own (--unit ID and its options) in $KV_GANG_DIR/unit.N, so that
# no shell and none of parallel's replacement strings touch them. The events
# go to $KV_GANG_DIR/events.N; standard error stays parallel's.
if [[ ${1:-} == --run-one ]]; then
    mapfile -d '' -t args <"$KV_GANG_DIR/args"
    extra=()
    if [[ -s $KV_GANG_DIR/unit.$3 ]]; then
        mapfile -d '' -t extra <"$KV_GANG_DIR/unit.$3"
    fi
    module_args "$2" || exit 2
    exec "${args[0]}" "${margs[@]}" "${args[@]:1}" "${extra[@]}" >"$KV_GANG_DIR/events.$3"
fi

# The long options of kv_flashprogram; a ':' marks one that takes an
# argument.
long_options=(verify image: erase-touched timeout: no-progress log: unit: json data: help version)

# resolve_long NAME: the long option that NAME stands for as getopt_long
# reads it (the whole name, or the start of exactly one: --uni is --unit),
# in $long, with $long_arg set when it takes an argument. Fails for none
# or more than one.
resolve_long() {
    local name=$1 o match= count=0
    for o in "${long_options[@]}"; do
        if [[ ${o%:} == "$name" ]]; then
            match=$o
            count=1
            break
        fi
        if [[ -n $name && ${o%:} == "$name"* ]]; then
            match=$o
            count=$((count + 1))
        fi
    done
    [[ $count -eq 1 ]] || return 1
    long=${match%:}
    long_arg=
    [[ $match != *: ]] || long_arg=1
}

# scan_options MODE CONTEXT WORD...: reads kv_flashprogram options as
# getopt_long reads them (an argument attached or the next word, short
# letters that take none grouped as in -vp PORT, long options by a unique
# start) and refuses, before anything runs,
#   MODE unit:   everything but the image and data options of one unit;
#   MODE common: what the gang sets itself (the link, --unit, --log, the
#                events).
# The image files that the options name go to scanned_images.
scanned_images=()
user_timeout=
scan_options() {
    local mode=$1 context=$2 word lname value letter i has_value
    shift 2
    while [[ $# -gt 0 ]]; do
        word=$1
        shift
        case $word in
            --)
                [[ $mode == common ]] || die_usage "$context--: $unit_options"
                break ;;
            --?*)
                lname=${word#--}
                value=
                has_value=
                if [[ $lname == *=* ]]; then
                    value=${lname#*=}
                    lname=${lname%%=*}
                    has_value=1
                fi
                if ! resolve_long "$lname"; then
                    # kv_flashprogram refuses it itself (and says so in the
                    # unit's record).
                    [[ $mode == unit ]] || continue
                    die_usage "$context$word: $unit_options"
                fi
                if [[ -n $long_arg && -z $has_value && $# -gt 0 ]]; then
                    value=$1
                    shift
                fi
                check_option "$mode" "$context" "$word" "--$long" "$value" ;;
            -?*)
                for ((i = 1; i < ${#word}; i++)); do
                    letter=${word:i:1}
                    if [[ $letter == [spSdw10aez] ]]; then
                        value=${word:i+1}
                        if [[ -z $value && $# -gt 0 ]]; then
                            value=$1
                            shift
                        fi
                        check_option "$mode" "$context" "$word" "-$letter" "$value"
                        break
                    fi
                    check_option "$mode" "$context" "$word" "-$letter" ""
                done ;;
            *)
                [[ $mode == common ]] || die_usage "$context$word: $unit_options" ;;
        esac
    done
}
unit_options="a unit's options may be -w, -0, -1, -a, --data and --image only"

# check_option MODE CONTEXT WORD OPTION VALUE: one option read by
# scan_options.
check_option() {
    local mode=$1 context=$2 word=$3 o=$4 value=$5
    case $o in
        -w | -0 | -1) scanned_images+=("$value") ;;
        -a) [[ $value != *:* ]] || scanned_images+=("${value#*:}") ;;
    esac
    if [[ $mode == unit ]]; then
        case $o in
            -w | -0 | -1 | -a | --data | --image) ;;
            *) die_usage "$context$word: $unit_options (it is $o)" ;;
        esac
        return 0
    fi
    case $o in
        -s | -p | -S) die_usage "$context$word: the MODULE gives -s, -p and -S" ;;
        --log | --unit | --json)
            die_usage "$context$word: $name sets $o itself (give --log to $name)" ;;
        --verify) verify=() ;;
        --timeout) user_timeout=1 ;;
    esac
}

tool=${KV_FLASHPROGRAM:-kv_flashprogram}
jobs=
retries=1
job_timeout=
# A run's --timeout: the longest the debug server may stay silent in one
# wait. A module answers every request within the serial line's own read
# bound of 10 s (a longer silence fails a serial run as it is), the
# slowest being the copy of a whole block into flash; a full AF1 run at
# 115200 baud takes about 35 s in all, and no single wait of it comes near
# 60 s, which leaves six times the serial bound for a debug server's own
# forwarding on a loaded line PC. A module that went silent then costs 60 s,
# not the batch.
tool_timeout=60
joblog=
units_file=
log=
verify=(--verify)
modules=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --) shift; break ;;
        -h | --help) usage; exit 0 ;;
        --no-verify) verify=(); shift ;;
        --tool | -j | --jobs | --retries | --job-timeout | --joblog | --units | --log | --timeout)
            [[ $# -ge 2 ]] || die_usage "$1 needs a value"
            case $1 in
                --tool) tool=$2 ;;
                -j | --jobs) jobs=$2 ;;
                --retries) retries=$2 ;;
                --job-timeout) job_timeout=$2 ;;
                --joblog) joblog=$2 ;;
                --units) units_file=$2 ;;
                --log) log=$2 ;;
                --timeout) tool_timeout=$2 ;;
            esac
            shift 2 ;;
        -*) die_usage "unknown option $1" ;;
        *) modules+=("$1"); shift ;;
    esac
done
# What is left goes to every kv_flashprogram run.
tool_opts=("$@")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_gang.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

trim() {
    local t=$1
    t=${t#"${t%%[![:space:]]*}"}
    printf '%s' "${t%"${t##*[![:space:]]}"}"
}

# csv_fields LINE: the fields of one line of FILE.csv in the array fields,
# as RFC 4180 reads them: a field in double quotes may hold commas, and ""
# in it is one quote. White space around a quoted field is left out. Fails
# for a quote that does not close on the line, text after a closing quote,
# or a quote inside a field that does not begin with one.
csv_fields() {
    local line=$1 n=${#1} i=0 j field
    fields=()
    while :; do
        field=
        j=$i
        while [[ ${line:j:1} == [[:blank:]] ]]; do
            j=$((j + 1))
        done
        if [[ ${line:j:1} == '"' ]]; then
            i=$((j + 1))
            while :; do
                [[ $i -lt $n ]] || return 1
                if [[ ${line:i:1} == '"' ]]; then
                    [[ ${line:i+1:1} == '"' ]] || break
                    i=$((i + 1))
                fi
                field+=${line:i:1}
                i=$((i + 1))
            done
            i=$((i + 1))
            while [[ ${line:i:1} == [[:blank:]] ]]; do
                i=$((i + 1))
            done
            [[ $i -ge $n || ${line:i:1} == , ]] || return 1
        else
            while [[ $i -lt $n && ${line:i:1} != , ]]; do
                [[ ${line:i:1} != '"' ]] || return 1
                field+=${line:i:1}
                i=$((i + 1))
            done
        fi
        fields+=("$field")
        [[ $i -lt $n ]] || return 0
        i=$((i + 1)) # the comma
        if [[ $i -eq $n ]]; then
            fields+=("")
            return 0
        fi
    done
}

# The units: from FILE.csv, or one without an id per MODULE. Unit N's own
# options (--unit ID and the third column) go NUL-separated into
# $tmp/unit.N.
unit_ids=()
if [[ -n $units_file ]]; then
    [[ ${#modules[@]} -eq 0 ]] || die_usage "give either MODULEs or --units, not both"
    [[ -r $units_file ]] || die_usage "--units $units_file: cannot be read"
    lineno=0
    header=
    while IFS= read -r line || [[ -n $line ]]; do
        lineno=$((lineno + 1))
        # A file saved with CRLF line ends: the CR is no part of the line.
        line=${line%$'\r'}
        [[ -n ${line//[[:space:]]/} && $line != \#* ]] || continue
        csv_fields "$line" || die_usage "$units_file:$lineno: a quoted field must close on its line and end at a comma"
        if [[ -z $header ]]; then
            # The first line is the header. One that reads as a unit would
            # otherwise be dropped without a word.
            header=$line
            if module_args "$(trim "${fields[0]}")"; then
                die_usage "$units_file:$lineno: the first line must be the header (module,unit,options); it reads as a unit: $line"
            fi
            echo "$name: $units_file:$lineno taken as the header: $line"
            continue
        fi
        module=$(trim "${fields[0]}")
        unit=$(trim "${fields[1]:-}")
        # The options column may hold commas of its own (not quoted).
        rest=$(IFS=,; printf '%s' "${fields[*]:2}")
        [[ -n $unit ]] || die_usage "$units_file:$lineno: no unit id"
        read -r -a words <<<"$rest"
        scan_options unit "$units_file:$lineno: " "${words[@]}"
        modules+=("$module")
        unit_ids+=("$unit")
        printf '%s\0' --unit "$unit" "${words[@]}" >"$tmp/unit.${#modules[@]}"
    done <"$units_file"
    [[ ${#modules[@]} -gt 0 ]] || die_usage "$units_file: no unit"
fi

[[ ${#modules[@]} -gt 0 ]] || die_usage "no MODULE given"
# All modules at once by default. Not parallel's -j0, which first probes
# how many processes the system allows: a noticeable wait for a handful.
[[ -n $jobs ]] || jobs=${#modules[@]}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die_usage "--jobs takes a number from 1"
[[ $retries =~ ^[1-9][0-9]*$ ]] || die_usage "--retries takes a number from 1"
[[ -z $job_timeout || $job_timeout =~ ^[1-9][0-9]*$ ]] || die_usage "--job-timeout takes seconds"
declare -A seen=() seen_unit=()
for i in "${!modules[@]}"; do
    m=${modules[$i]}
    module_args "$m" || die_usage "$m: not a device path, a COM number or host:port"
    # The same port twice would only make the second run fail as busy.
    [[ -z ${seen[$m]:-} ]] || die_usage "$m is given twice"
    seen[$m]=1
    if [[ -n $units_file ]]; then
        u=${unit_ids[$i]}
        [[ -z ${seen_unit[$u]:-} ]] || die_usage "unit $u is given twice"
        seen_unit[$u]=1
    fi
done
[[ $tool_timeout =~ ^(0|[1-9][0-9]*)$ ]] || die_usage "--timeout takes seconds (0: none)"
# The module list alone chooses the port of each run; the same option
# among the passed ones would take that choice away (getopt keeps the last).
scan_options common "" "${tool_opts[@]}"

if ! parallel --version 2>/dev/null | grep -q '^GNU parallel'; then
    echo "$name: GNU parallel not found (Debian: apt-get install parallel)" >&2
    exit 2
fi
if ! command -v jq >/dev/null; then
    echo "$name: jq not found (Debian: apt-get install jq)" >&2
    exit 2
fi
if [[ $tool == */* && ! -x $tool ]] || ! command -v "$tool" >/dev/null; then
    echo "$name: $tool not found: give --tool or set KV_FLASHPROGRAM" >&2
    exit 2
fi

# Every image once, before any module starts: a missing or empty file would
# otherwise fail every module of the batch the same way. The digests are the
# ones that the records of the runs must show.
declare -A checked=()
while IFS= read -r image; do
    [[ -n $image && -z ${checked[$image]:-} ]] || continue
    checked[$image]=1
    if [[ -d $image || ! -r $image ]]; then
        echo "$name: image $image: cannot be read" >&2
        exit 2
    fi
    if [[ ! -s $image ]]; then
        echo "$name: image $image: empty" >&2
        exit 2
    fi
    sum=$(sha256sum <"$image")
    echo "$name: image $image: $(stat -L -c %s "$image") bytes, sha256 ${sum%% *}"
done < <(printf '%s\n' "${scanned_images[@]}")

common=(--json)
[[ -z $log ]] || common+=(--log "$log")
# A --timeout among the passed options comes later and wins.
[[ $tool_timeout == 0 || -n $user_timeout ]] || common+=(--timeout "$tool_timeout")
printf '%s\0' "$tool" "${verify[@]}" "${common[@]}" "${tool_opts[@]}" >"$tmp/args"
seqs=()
for i in "${!modules[@]}"; do
    seqs+=($((i + 1)))
done
user_joblog=$joblog
[[ -n $joblog ]] || joblog=$tmp/joblog

# The progress lines: one per module, the step under way and how far it
# got, read from the last event of each run. Terminal only.
labels=()
width=6
for i in "${!modules[@]}"; do
    label=${modules[$i]}
    [[ -z $units_file ]] || label="${unit_ids[$i]}  ${modules[$i]}"
    labels+=("$label")
    [[ ${#label} -le $width ]] || width=${#label}
done
progress_drawn=0
draw_progress() {
    local i last text
    [[ $progress_drawn -eq 0 ]] || printf '\033[%dA' "${#labels[@]}" >&2
    progress_drawn=1
    for i in "${!labels[@]}"; do
        last=$(tail -n 1 "$tmp/events.$((i + 1))" 2>/dev/null || true)
        text=waiting
        if [[ $last =~ ^\{\"event\":\"end\".*\"result\":\"([a-z]+)\" ]]; then
            text="${BASH_REMATCH[1]}"
        elif [[ $last =~ ^\{\"event\":\"progress\",\"step\":\"([^\"]*)\",\"done\":([0-9]+),\"total\":([0-9]+)\} ]]; then
            text="${BASH_REMATCH[1]} $((BASH_REMATCH[3] > 0 ? BASH_REMATCH[2] * 100 / BASH_REMATCH[3] : 100)) %"
        elif [[ $last =~ ^\{\"event\":\"(step|resend)\",\"step\":\"([^\"]*)\" ]]; then
            text="${BASH_REMATCH[2]}"
        elif [[ $last =~ ^\{\"event\":\"(start|map)\" ]]; then
            text=started
        fi
        printf '\r\033[K%-*s  %s\n' "$width" "${labels[$i]}" "$text" >&2
    done
}

popts=(--jobs "$jobs" --retries "$retries" --joblog "$joblog" --tag --tagstring '{1}')
[[ -z $job_timeout ]] || popts+=(--timeout "$job_timeout")
# parallel's own exit status counts the failed jobs; the job log tells
# which, and the table below goes by it. Each module's output comes in one
# piece, every line tagged with its module; on a terminal it waits in a
# file until the progress lines are done.
set +e
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# parallel runs in the background, also without a terminal, so that a
# SIGINT or SIGTERM to this script is handled at once: parallel is told
# (it stops the runs, which record that they were interrupted, and waits
# for them), and the table still comes, with exit status 128 + the signal.
interrupted=0
parallel_pid=
on_signal() {
    interrupted=$1
    [[ -z $parallel_pid ]] || kill -"$2" "$parallel_pid" 2>/dev/null
}
trap 'on_signal 130 INT' INT
trap 'on_signal 143 TERM' TERM
# On a terminal the runs' output waits in a file until the progress lines
# are done.
if [[ -t 2 ]]; then
    exec 3>"$tmp/output"
else
    exec 3>&1
fi
KV_GANG_DIR=$tmp parallel "${popts[@]}" -q bash "$self" --run-one \
    ::: "${modules[@]}" :::+ "${seqs[@]}" </dev/null >&3 2>&3 &
parallel_pid=$!
if [[ -t 2 ]]; then
    while kill -0 "$parallel_pid" 2>/dev/null; do
        draw_progress
        sleep 0.2
    done
fi
# wait returns early when a signal comes in; parallel is waited for until
# it is gone.
while kill -0 "$parallel_pid" 2>/dev/null; do
    wait "$parallel_pid"
done
wait "$parallel_pid" 2>/dev/null
trap - INT TERM
exec 3>&-
if [[ -t 2 ]]; then
    draw_progress
    cat "$tmp/output"
fi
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

# The job log a user asked for names what each module ran: the tool, its
# link, its images and options, not this script's own call of itself.
if [[ -n $user_joblog ]]; then
    mapfile -d '' -t run_args <"$tmp/args"
    while IFS= read -r line; do
        IFS=$'\t' read -r seq rest <<<"$line"
        if [[ $seq =~ ^[0-9]+$ ]] && module_args "${modules[$((seq - 1))]}"; then
            extra=()
            [[ ! -s $tmp/unit.$seq ]] || mapfile -d '' -t extra <"$tmp/unit.$seq"
            command=$(printf '%q ' "${run_args[0]}" "${margs[@]}" "${run_args[@]:1}" "${extra[@]}")
            line=$(cut -f1-8 <<<"$line")$'\t'"${command% }"
        fi
        printf '%s\n' "$line"
    done <"$joblog" >"$tmp/joblog.named"
    cat "$tmp/joblog.named" >"$joblog"
fi

width=6
for m in "${modules[@]}"; do
    [[ ${#m} -le $width ]] || width=${#m}
done
uwidth=4
for u in "${unit_ids[@]}"; do
    [[ ${#u} -le $uwidth ]] || uwidth=${#u}
done
passed=0
echo
# unit_column TEXT: the UNIT column, with --units only.
unit_column() {
    [[ -z $units_file ]] || printf '%-*s  ' "$uwidth" "$1"
}
unit_column UNIT
printf '%-*s  %-16s  %-9s  %s\n' "$width" MODULE RESULT TIME "FAILURE LINE"
for i in "${!modules[@]}"; do
    seq=$((i + 1))
    # The failure line as the run printed it, from its end event.
    error=$(jq -r 'select(.event == "end") | .error // empty' "$tmp/events.$seq" 2>/dev/null || true)
    ended=$(jq -r 'select(.event == "end") | .result' "$tmp/events.$seq" 2>/dev/null || true)
    if [[ $ended == interrupted && $interrupted -eq 0 && -n $job_timeout ]]; then
        # Only parallel's --timeout stops a run when nobody stopped the
        # batch: say so rather than the "Interrupted system call" of the
        # stopped run.
        result="FAIL (timed out)"
        time="${runtime[$seq]:-$job_timeout} s"
        error="timed out after $job_timeout s (--job-timeout)"
    elif [[ $ended == interrupted ]]; then
        result=interrupted
        time=$(jq -r 'select(.event == "end") | "\(.seconds) s"' "$tmp/events.$seq" 2>/dev/null || true)
        [[ -n $time ]] || time=-
    elif [[ -z ${status[$seq]:-} ]]; then
        result="FAIL (not run)"
        time=-
    else
        time="${runtime[$seq]} s"
        if [[ ${signal[$seq]} != 0 ]]; then
            result="FAIL (signal ${signal[$seq]})"
        elif [[ -n $job_timeout && ${status[$seq]} == -1 ]]; then
            # Killed by parallel's --timeout before it could record anything.
            result="FAIL (timed out)"
            error="timed out after $job_timeout s (--job-timeout)"
        elif [[ ${status[$seq]} == 0 ]]; then
            result="PASS (exit 0)"
            passed=$((passed + 1))
        else
            result="FAIL (exit ${status[$seq]})"
        fi
    fi
    row=$(unit_column "${unit_ids[$i]:-}"
        printf '%-*s  %-16s  %-9s  %s' "$width" "${modules[$i]}" "$result" "$time" "$error")
    printf '%s\n' "${row%"${row##*[![:space:]]}"}"
done
what=modules
[[ -z $units_file ]] || what=units
if [[ $interrupted -ne 0 ]]; then
    echo "$name: $passed of ${#modules[@]} $what passed; stopped by a signal"
    exit "$interrupted"
fi
echo "$name: $passed of ${#modules[@]} $what passed"
[[ $passed -eq ${#modules[@]} ]]
