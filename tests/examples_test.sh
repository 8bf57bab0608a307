#!/usr/bin/env bash
# Runs the examples of one document against the emulator and checks what the
# document says of them, so that the manual pages and the README stay true:
#
#   tests/examples_test.sh KV_FLASHPROGRAM KV_FLASHREAD KV_MODSIM SOURCE_DIR DOCUMENT
#
# DOCUMENT is man/kv_flashprogram.1, man/kv_flashread.1, man/kv_modsim.1 or
# README.md. The examples and their outcomes are listed in
# tests/examples.cases; this script checks that the list and the document
# agree, both ways:
#   - a manual page: every block of its EXAMPLES section (.EX to .EE) is run
#     by one case, word for word, and every case of the page runs one block;
#   - the README: every case's text is a run of consecutive lines of one of
#     its code blocks, and every code line that starts one of the programs
#     is run by a case or named by `unrun` (a synopsis).
# A change to an example without its case (or the other way round) fails
# here, naming the example. For man/kv_flashprogram.1 the examples under
# ERASE MASKS are run as well, each option against the mask the page gives
# (erase_masks below).
#
# Each case runs in a folder of its own, with fresh sample files under the
# names that the examples use (app.bin, af0.bin, af1.bin, wfw.bin,
# facDefs.bin, cal.bin, and app.hex: an Intel HEX file of 5000 bytes at
# 0x06001000), and with the three programs in front of the PATH (and as
# build/kv_flashprogram, build/kv_flashread, build/modsim/kv_modsim) as
# wrappers that map what only exists on the reader's machine onto the
# emulator:
#   - /tmp/ in an example's text is the case's folder;
#   - kv_modsim listens on a port that the system picks (any --port N), keeps
#     its flash in flash/ unless --flash-dir is given, and writes a trace;
#   - kv_flashprogram and kv_flashread talk to the case's emulator: any -s
#     host is 127.0.0.1, any -p port (or none) the emulator's port, and a
#     -S device outside the case's folder (1, /dev/ttyUSB0) the emulator's
#     pseudo-terminal. Before they start they wait until the emulator is
#     ready, as a person who types the next command would.
# A case of kind `script` gets none of that help but the folder: the
# example must wait for the emulator and find its port itself.
#
# Exit status: 0 when every case of the document passed, 1 otherwise, 77 (a
# skip for ctest) when objcopy (binutils, which g++ depends on) is missing,
# except under CI, which must run it.
set -u

if (($# != 5)); then
    echo "usage: $0 KV_FLASHPROGRAM KV_FLASHREAD KV_MODSIM SOURCE_DIR DOCUMENT" >&2
    exit 2
fi
tool=$1 reader=$2 sim=$3 src=$4 doc=$5
cases=$src/tests/examples.cases
if ! command -v objcopy >/dev/null; then
    if [[ -n ${CI:-} ]]; then
        echo "examples_test: objcopy (binutils) is not installed" >&2
        exit 1
    fi
    echo "objcopy (binutils) is not installed: the sample HEX file cannot be made"
    exit 77
fi
for f in "$tool" "$reader" "$sim" "$src/$doc" "$cases"; do
    [[ -e $f ]] || { echo "examples_test: $f not found" >&2; exit 1; }
done
# The cases run in folders of their own: the programs by absolute names.
tool=$(realpath "$tool") reader=$(realpath "$reader") sim=$(realpath "$sim") src=$(realpath "$src")
cases=$src/tests/examples.cases

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_examples.XXXXXX")
failures=0
fail() {
    echo "FAIL [$doc: $case_name] $*" >&2
    failures=$((failures + 1))
}

# ---- the wrappers ----------------------------------------------------------

bin=$tmp/bin
mkdir -p "$bin"
cat >"$bin/kv_wrap" <<'WRAPPER'
#!/usr/bin/env bash
# One of the programs as an example runs it (see tests/examples_test.sh).
work=${KVX_WORK:?the case folder is not set}
name=${0##*/}

# The ready line of the case's emulator once it is there (bounded: a broken
# emulator must not hang the case; the program then fails on its own).
ready_line() {
    local file i
    for ((i = 0; i < 200; i++)); do
        file=$(cat "$work/.sim.ready-name" 2>/dev/null)
        if [[ -n $file && -s $file ]]; then
            head -n 1 "$file"
            return
        fi
        sleep 0.05
    done
}

if [[ $name == kv_modsim ]]; then
    args=() ready= flash= trace=
    while (($#)); do
        case $1 in
        --port) args+=(--port 0); shift 2; continue ;;
        --ready-file) ready=$2 ;;
        --flash-dir) flash=$2 ;;
        --trace) trace=$2 ;;
        esac
        args+=("$1")
        shift
    done
    [[ -n $ready ]] || { ready=$work/.sim.ready; args+=(--ready-file "$ready"); }
    [[ -n $flash ]] || args+=(--flash-dir "$work/flash")
    [[ -n $trace ]] || args+=(--trace "$work/.sim.trace")
    echo "$ready" >"$work/.sim.ready-name"
    echo $$ >>"$work/.sim.pids"
    exec "$KVX_SIM" "${args[@]}" >>"$work/.sim.out" 2>>"$work/.sim.err"
fi

real=$KVX_TOOL
[[ $name == kv_flashread ]] && real=$KVX_READER
if [[ -n ${KVX_SCRIPT:-} ]]; then
    exec "$real" "$@"
fi
line=$(ready_line)
port=
[[ $line == *"listening on "* ]] && port=${line##*:}
args=() serial=
while (($#)); do
    opt=$1 value=
    case $opt in
    -s | -p | -S) value=$2; shift ;;
    -s?* | -p?* | -S?*) value=${opt:2}; opt=${opt:0:2} ;;
    -w | -0 | -1 | -a | -e | -z | -d | --image | --timeout | --format)
        args+=("$1" "$2"); shift 2; continue ;;
    esac
    case $opt in
    -s) args+=(-s 127.0.0.1) ;;
    -p) args+=(-p "$port") ;;
    -S)
        serial=1
        [[ $value == "$work"/* ]] || value=$work/.tty
        args+=(-S "$value") ;;
    *) args+=("$opt") ;;
    esac
    shift
done
# The tool's default port is the emulator's default port.
if [[ -z $serial && -n $port && " ${args[*]} " != *" -p "* ]]; then
    args+=(-p "$port")
fi
exec "$real" "${args[@]}"
WRAPPER
chmod +x "$bin/kv_wrap"
for p in kv_flashprogram kv_flashread kv_modsim; do
    ln -s kv_wrap "$bin/$p"
done
export KVX_TOOL=$tool KVX_READER=$reader KVX_SIM=$sim

# ---- one case --------------------------------------------------------------

BLOCK=133120 # bytes of a flash block
case_name='' work='' kind='' active=0 sim_args=() sim_started=0 runs=0
texts=()   # every text that the cases of the document run or serve
unruns=()  # README lines that are no example to run

# Whether the process runs: an emulator that an example started in the
# background belongs to whoever adopted it, and stays a zombie until that
# one reaps it.
running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

stop_emulators() {
    local pid i
    [[ -f $work/.sim.pids ]] || return 0
    while read -r pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null # one that this script started
        for ((i = 0; i < 200; i++)); do
            running "$pid" || break
            sleep 0.05
        done
    done <"$work/.sim.pids"
    rm -f "$work/.sim.pids"
}

end_case() {
    ((active)) || return 0
    stop_emulators
    if ((runs == 0)); then
        fail "the case runs nothing"
    fi
    active=0
}

# example DOCUMENT NAME KIND [EMULATOR OPTION]...
#   KIND: tcp or uart (the case's emulator is started before the first run,
#   with the options given), none (the example starts its own), script
#   (as none, and the programs get no help; see the head of this file).
example() {
    end_case
    case_name=$2
    [[ $1 == "$doc" ]] || return 0
    active=1 kind=$3 sim_started=0 runs=0
    shift 3
    sim_args=("$@")
    work=$tmp/$case_name
    mkdir -p "$work/build/modsim" "$work/flash"
    ln -s "$bin/kv_flashprogram" "$work/build/kv_flashprogram"
    ln -s "$bin/kv_flashread" "$work/build/kv_flashread"
    ln -s "$bin/kv_modsim" "$work/build/modsim/kv_modsim"
    (
        cd "$work" || exit 1
        head -c 40000 /dev/urandom >app.bin
        head -c 70000 /dev/urandom >af0.bin
        head -c 40000 /dev/urandom >af1.bin
        head -c $BLOCK /dev/urandom >wfw.bin
        head -c 1500 /dev/urandom >facDefs.bin
        head -c 2048 /dev/urandom >cal.bin
        head -c 5000 /dev/urandom >.app-hex.bin
        objcopy -I binary -O ihex --change-addresses 0x06001000 .app-hex.bin app.hex
    ) || fail "cannot make the sample files"
}

# The block in FILE (of the case's folder) as the emulator sees it: a
# missing file is erased, a short one erased past its end.
block_of() {
    local file=$work/$1
    { [[ -e $file ]] && head -c $BLOCK "$file"; bytes_of $BLOCK ff; } | head -c $BLOCK
}

# preload FLASHFILE OFFSET IMAGE: the block holds IMAGE at OFFSET before the
# emulator starts.
preload() {
    ((active)) || return 0
    local file=$work/$1
    block_of "$1" >"$file.new" && mv "$file.new" "$file"
    dd if="$work/$3" of="$file" bs=64K seek=$(($2)) oflag=seek_bytes conv=notrunc status=none
}

# fill FLASHFILE HEXBYTE: the whole block holds the byte before the emulator
# starts (00 shows which pages an erase reached).
fill() {
    ((active)) || return 0
    bytes_of $BLOCK "$2" >"$work/$1"
}

start_case_emulator() {
    ((sim_started)) && return 0
    sim_started=1
    local transport
    case $kind in
    tcp) transport=(--port 0) ;;
    uart) transport=(--uart --link "$work/.tty") ;;
    *) return 0 ;;
    esac
    in_case kv_modsim "${transport[@]}" "${sim_args[@]}" &
    wait_ready || fail "the case's emulator did not become ready: $(cat "$work/.sim.err" 2>/dev/null)"
}

# The most recent emulator's ready file is there (bounded).
wait_ready() {
    local i file
    for ((i = 0; i < 200; i++)); do
        file=$(cat "$work/.sim.ready-name" 2>/dev/null)
        [[ -n $file && -s $file ]] && return 0
        sleep 0.05
    done
    return 1
}

# Runs a command in the case's folder, with the wrappers in front of the
# PATH.
in_case() {
    (cd "$work" && KVX_WORK=$work PATH=$bin:$PATH "$@")
}

# The example's text as it is run: /tmp/ is the case's folder.
runnable() {
    local text=$1
    printf '%s\n' "${text//\/tmp\//$work/}"
}

# run: the text on standard input, exactly as the document shows it, run
# in the case's folder; its status and output are what the checks look at.
run() {
    local text
    text=$(cat)
    ((active)) || return 0
    texts+=("$text")
    runs=$((runs + 1))
    start_case_emulator
    runnable "$text" >"$work/.run.sh"
    local script=()
    [[ $kind == script ]] && script=(KVX_SCRIPT=1)
    # The bound only stops a hang; every example ends within seconds.
    in_case env "${script[@]}" timeout 120 bash -e .run.sh >"$work/.out" 2>"$work/.err" </dev/null
    echo $? >"$work/.status"
}

# serve: a command that the document runs in a terminal of its own (the
# emulator in the README's quick start): started in the background, and
# waited for until it is ready, as its reader would.
serve() {
    local text
    text=$(cat)
    ((active)) || return 0
    texts+=("$text")
    rm -f "$work/.sim.ready-name"
    runnable "$text" >"$work/.serve.sh"
    in_case bash .serve.sh >/dev/null 2>&1 </dev/null &
    wait_ready || fail "the served emulator did not become ready: $(cat "$work/.sim.err" 2>/dev/null)"
}

# unrun DOCUMENT LINE: a code line of the README that is no example to run.
unrun() {
    [[ $1 == "$doc" ]] && unruns+=("$2")
    return 0
}

# ---- the checks ------------------------------------------------------------

checkable() {
    ((active)) || return 1
    if [[ ! -f $work/.status ]]; then
        fail "a check comes before any run"
        return 1
    fi
    return 0
}

show() {
    echo "  exit status $(cat "$work/.status")"
    echo "  --- standard output"
    sed 's/^/  | /' "$work/.out" | head -n 20
    echo "  --- standard error"
    sed 's/^/  | /' "$work/.err" | head -n 20
}

status() {
    checkable || return 0
    local got
    got=$(cat "$work/.status")
    [[ $got == "$1" ]] || fail "exit status $got, the document says $1"$'\n'"$(show)"
}

stream_name() {
    if [[ $1 == err ]]; then echo "standard error"; else echo "standard output"; fi
}

# lines_in STREAM LINE...: the lines appear in the stream in this order.
lines_in() {
    local stream=$1 line
    shift
    local rest
    rest=$(cat "$work/.$stream")
    for line in "$@"; do
        local found=0 before='' l
        while IFS= read -r l; do
            if ((found)); then
                before+=$l$'\n'
            elif [[ $l == "$line" ]]; then
                found=1
            fi
        done <<<"$rest"
        if ((!found)); then
            fail "no line '$line' on $(stream_name "$stream") (in this order)"$'\n'"$(show)"
            return
        fi
        rest=$before
    done
}
err() { checkable && lines_in err "$@"; }
out() { checkable && lines_in out "$@"; }

# err_is / out_is LINE...: the stream holds exactly these lines.
stream_is() {
    local stream=$1 expected=
    shift
    (($#)) && expected=$(printf '%s\n' "$@")$'\n'
    [[ $(cat "$work/.$stream"; echo x) == "${expected}x" ]] ||
        fail "$(stream_name "$stream") is not exactly:"$'\n'"$expected"$'\n'"$(show)"
}
err_is() { checkable && stream_is err "$@"; }
out_is() { checkable && stream_is out "$@"; }

err_match() {
    checkable || return 0
    grep -Eq -- "$1" "$work/.err" || fail "no line on standard error matches /$1/"$'\n'"$(show)"
}
out_match() {
    checkable || return 0
    grep -Eq -- "$1" "$work/.out" || fail "no line on standard output matches /$1/"$'\n'"$(show)"
}

# flash FLASHFILE OFFSET IMAGE: the block holds IMAGE at OFFSET.
flash() {
    checkable || return 0
    local size
    size=$(stat -c %s "$work/$3")
    if ! cmp -s <(block_of "$1" | tail -c +$(($2 + 1)) | head -c "$size") "$work/$3"; then
        fail "$1 does not hold $3 at offset $2"
    fi
}

# COUNT bytes of the byte HEXBYTE.
bytes_of() {
    head -c $(($1)) /dev/zero | tr '\0' "\\$(printf '%03o' $((0x$2)))"
}

# filled FLASHFILE OFFSET COUNT HEXBYTE: COUNT bytes of that value at OFFSET.
filled() {
    checkable || return 0
    cmp -s <(block_of "$1" | tail -c +$(($2 + 1)) | head -c $(($3))) <(bytes_of "$3" "$4") ||
        fail "$1: the $(($3)) bytes at offset $(($2)) are not all 0x$4"
}
erased() { filled "$1" "$2" "$3" ff; }

# same FILE FLASHFILE: FILE is the whole block.
same() {
    checkable || return 0
    cmp -s "$work/$1" <(block_of "$2") || fail "$1 is not the block in $2"
}

size() {
    checkable || return 0
    local got
    got=$(stat -c %s "$work/$1" 2>/dev/null)
    [[ $got == "$2" ]] || fail "$1 has ${got:-no} bytes, not $2"
}

# converted ihex|srec FILE FLASHFILE: the text file holds the whole block
# (objcopy reads it back).
converted() {
    checkable || return 0
    if ! objcopy -I "$1" -O binary "$work/$2" "$work/.converted" 2>"$work/.converted.err"; then
        fail "$2 is no $1 file: $(cat "$work/.converted.err")"
    elif ! cmp -s "$work/.converted" <(block_of "$3"); then
        fail "$2 does not hold the block in $3"
    fi
}

# untouched: the case's emulator saw no connection and no frame.
untouched() {
    checkable || return 0
    if grep -Eq ' (RX|LINK connect) ' "$work/.sim.trace" 2>/dev/null; then
        fail "the emulator was reached:"$'\n'"$(grep -E ' (RX|LINK) ' "$work/.sim.trace" | head -n 5)"
    fi
}

# probe COMMAND...: a command that is not in the document, run in the case's
# folder with the wrappers, must succeed (it shows that what the example
# left running works).
probe() {
    checkable || return 0
    if ! in_case timeout 120 "$@" >"$work/.probe" 2>&1; then
        fail "'$*' failed:"$'\n'"$(sed 's/^/  | /' "$work/.probe")"
    fi
}

# ---- the erase masks of the manual page ------------------------------------

# erase_masks DOCUMENT: every example under ERASE MASKS (an -e option and the
# mask it gives, "Refused", "A mass erase of WF.", "The same.") is run with
# -v and its "Erasing ... with mask" line (or refusal) compared.
erase_masks() {
    [[ $1 == "$doc" ]] || return 0
    example "$1" erase-masks tcp
    local entries
    entries=$(awk '
        /^\.SH / { inside = ($0 ~ /^\.SH ERASE MASKS/); listing = 0; next }
        inside && /^Examples, with the resulting mask/ { listing = 1; next }
        listing && /^\.TP/ { getline options; getline what; print options "\t" what }
    ' "$src/$1" | deroff)
    [[ -n $entries ]] || fail "no examples found under ERASE MASKS"
    local options what alternatives expected='' block=''
    while IFS=$'\t' read -r options what; do
        if [[ $options == .B\ \"* ]]; then
            # .B "a b": one command line of several options
            alternatives=("${options#.B }")
            alternatives[0]=${alternatives[0]//\"/}
        elif [[ $options == .BR\ * ]]; then
            # .BR a ", " b ", " c: alternatives
            local rest=${options#.BR } word i=0
            alternatives=()
            eval "set -- $rest"
            for word in "$@"; do
                ((i++ % 2 == 0)) && alternatives+=("$word")
            done
        else
            alternatives=("${options#.B }")
        fi
        case $what in
        "Refused:"*) expected=refused ;;
        "A mass erase of "*) expected=ffffffffffffffff ;;
        "The same.") ;;
        *)
            if [[ $what =~ ^(([0-9A-F]{2}\ ){7}[0-9A-F]{2}): ]]; then
                expected=${BASH_REMATCH[1]// /}
                expected=${expected,,}
            else
                fail "cannot read the ERASE MASKS entry '$options' / '$what'"
                continue
            fi ;;
        esac
        local alt
        for alt in "${alternatives[@]}"; do
            run_mask "$alt" "$expected"
        done
    done <<<"$entries"
    end_case
}

run_mask() {
    local options expected=$2 got status letter
    read -ra options <<<"$1"
    texts+=("")
    runs=$((runs + 1))
    start_case_emulator
    got=$(in_case timeout 120 kv_flashprogram "${options[@]}" -v 2>&1)
    status=$?
    if [[ $expected == refused ]]; then
        [[ $status == 1 && $got == "Bad -e Option: Invalid argument" ]] ||
            fail "'$1' is not refused: status $status, '$got'"
        return
    fi
    letter=${1##*-e}
    letter=${letter:0:1}
    case ${letter,,} in
    w) block=WF ;; 0) block=AF0 ;; 1) block=AF1 ;;
    esac
    if [[ $expected == 0000000000000000 ]]; then
        [[ $status == 0 && -z $got ]] ||
            fail "'$1': status $status, '$got', the page says nothing is erased"
    else
        [[ $status == 0 && $got == "Erasing $block with mask $expected" ]] ||
            fail "'$1': status $status, '$got', the page says mask $expected"
    fi
}

# ---- the document's own examples ------------------------------------------

deroff() {
    sed -e 's/\\(aq/'"'"'/g' -e 's/\\(dq/"/g' -e 's/\\-/-/g' -e 's/\\&//g' \
        -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g'
}

# The blocks of a manual page's EXAMPLES section, separated by NUL.
man_examples() {
    awk '
        /^\.SH / { inside = ($0 ~ /^\.SH EXAMPLES/); next }
        inside && /^\.EX/ { block = ""; inblock = 1; next }
        inside && /^\.EE/ { printf "%s%c", block, 0; inblock = 0; next }
        inblock { block = block (block == "" ? "" : "\n") $0 }
    ' "$src/$doc" | deroff
}

# The README's code blocks (lines indented by four spaces), separated by NUL.
readme_blocks() {
    awk '
        /^    / { block = block (block == "" ? "" : "\n") substr($0, 5); next }
        block != "" { printf "%s%c", block, 0; block = "" }
        END { if (block != "") printf "%s%c", block, 0 }
    ' "$src/$doc"
}

check_sync() {
    local block text found
    case_name=sync
    if [[ $doc == man/* ]]; then
        local blocks=()
        while IFS= read -r -d '' block; do blocks+=("$block"); done < <(man_examples)
        ((${#blocks[@]} > 0)) || fail "no examples found in the EXAMPLES section"
        for block in "${blocks[@]}"; do
            found=0
            for text in "${texts[@]}"; do [[ $text == "$block" ]] && found=1; done
            ((found)) || fail "this example has no case in tests/examples.cases:"$'\n'"$block"
        done
        for text in "${texts[@]}"; do
            [[ -z $text ]] && continue # an erase-mask line
            found=0
            for block in "${blocks[@]}"; do [[ $text == "$block" ]] && found=1; done
            ((found)) || fail "this case's text is no example of the page (changed or gone?):"$'\n'"$text"
        done
    else
        local blocks=() line
        while IFS= read -r -d '' block; do blocks+=("$block"); done < <(readme_blocks)
        for text in "${texts[@]}"; do
            found=0
            for block in "${blocks[@]}"; do
                [[ $'\n'$block$'\n' == *$'\n'"$text"$'\n'* ]] && found=1
            done
            ((found)) || fail "this case's text is in no code block of the README (changed or gone?):"$'\n'"$text"
        done
        for block in "${blocks[@]}"; do
            while IFS= read -r line; do
                [[ $line =~ ^(build/(modsim/)?)?kv_(flashprogram|flashread|modsim)( |$) ]] || continue
                found=0
                for text in "${texts[@]}" "${unruns[@]}"; do
                    [[ $'\n'$text$'\n' == *$'\n'"$line"$'\n'* ]] && found=1
                done
                ((found)) || fail "this README line is run by no case in tests/examples.cases:"$'\n'"$line"
            done <<<"$block"
        done
    fi
}

cleanup() {
    local status=$?
    [[ -n $work ]] && stop_emulators
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=tests/examples.cases
source "$cases"
end_case
check_sync

if ((failures > 0)); then
    echo "examples_test: $doc: $failures failed" >&2
    exit 1
fi
echo "examples_test: $doc: every example ran as documented (${#texts[@]} commands or blocks)"
