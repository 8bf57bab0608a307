# Shell helpers shared by the scripts that run kv_flashprogram against
# kv_modsim and check the flash files. Source it after setting:
#   sim  the kv_modsim binary
#   tmp  a scratch folder of the script's own
#   who  the prefix of this script's messages
# stop_sim belongs in the script's exit trap.

sim_pid=

# Starts kv_modsim with the given options and waits (bounded) for its ready
# line, which it leaves in $ready.
start_sim() {
    rm -f "$tmp/ready"
    "$sim" --ready-file "$tmp/ready" "$@" >"$tmp/sim.out" 2>"$tmp/sim.err" &
    sim_pid=$!
    for _ in $(seq 200); do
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
    echo "$who: kv_modsim did not become ready" >&2
    return 1
}

stop_sim() {
    if [[ -n $sim_pid ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}

# check NAME IMAGE FLASHFILE OFFSET: the image lies at OFFSET in the flash file.
check() {
    local name=$1 image=$2 flash=$3 offset=$4 size
    size=$(stat -c %s "$image")
    if ! cmp -s -n "$size" -i "$offset:0" "$flash" "$image"; then
        echo "$who: $name: $flash at offset $offset does not hold $image" >&2
        return 1
    fi
    printf '  verified %-8s %7d bytes at offset 0x%05x of %s\n' "$name" "$size" "$offset" "$(basename "$flash")"
}

# check_erased NAME FLASHFILE OFFSET COUNT: COUNT bytes of 0xFF at OFFSET.
check_erased() {
    local name=$1 flash=$2 offset=$3 count=$4
    if ! cmp -s -n "$count" -i "$offset:0" "$flash" <(head -c "$count" /dev/zero | tr '\0' '\377'); then
        echo "$who: $name: $count bytes at offset $offset are not erased" >&2
        return 1
    fi
    printf '  verified %-8s %7d bytes erased at offset 0x%05x\n' "$name" "$count" "$offset"
}
