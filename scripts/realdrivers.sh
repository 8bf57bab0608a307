#!/usr/bin/env bash
# Runs kv_flashprogram and kv_flashread against two real Linux serial
# drivers in a virtual machine: the 8250 driver on QEMU's 16550
# (/dev/ttyS1) and ftdi_sio on QEMU's FTDI USB adapter (/dev/ttyUSB0),
# each joined to a kv_modsim --uart on this machine. The guest is Debian's
# kernel (from its package, unpacked into a scratch folder, never
# installed) with a busybox initramfs; the checks it runs are
# tests/realdrivers/guest.sh. One line per check, then a count; exit
# status 1 when a check failed, 77 when the test cannot run here (only
# outside CI: with CI=true that is a failure). See docs/REALDRIVERS.md.
#
# Usage: scripts/realdrivers.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
static=build-static
sim=$build/modsim/kv_modsim
who=realdrivers
here=tests/realdrivers
packages=(qemu-system-x86 busybox-static cpio kmod)
# The whole test has 6 minutes in CI: the guest is stopped 5 min 40 s
# after the start, whatever the build and the downloads took.
test_seconds=340
started=$SECONDS
export PATH=$PATH:/usr/sbin:/sbin

say() { echo "$who: $*"; }
# Something this machine lacks: outside CI the test is skipped (77), in CI
# it must run, so there it is a failure.
cannot() {
    if [[ ${CI:-} == true ]]; then
        say "FAILED: $1 (CI must run this test)" >&2
        exit 1
    fi
    say "SKIP: $1"
    exit 77
}

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
    have_pkg "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
    [[ $(id -u) -eq 0 ]] || cannot "missing packages ${missing[*]}, and only root can install them"
    KV_EXTRA_PKGS="${missing[*]}" scripts/deps.sh >/dev/null || cannot "could not install ${missing[*]}"
fi
scripts/deps.sh >/dev/null || cannot "the build dependencies are missing"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_realdrivers.XXXXXX")
qemu_pid=
sims=()
# shellcheck source=scripts/modsim-lib.sh
source scripts/modsim-lib.sh
cleanup() {
    local status=$?
    local pid
    for pid in $qemu_pid "${sims[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [[ $status -eq 0 || $status -eq 77 ]]; then
        rm -rf "$tmp"
    else
        say "left $tmp for a look (console.log: the guest's console)" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Logs a step's output and shows it only when the step fails.
quietly() {
    local log=$tmp/step.log
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

# ---- the programs ----
# The emulator from the normal build; the tools for the guest static, in a
# build folder of their own, without the tests.
say "building kv_modsim ($build) and the static tools ($static)"
[[ -f $build/CMakeCache.txt ]] || quietly cmake -S . -B "$build"
quietly cmake --build "$build" -j3 --target kv_modsim
quietly cmake -S . -B "$static" -DKV_BUILD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static
quietly cmake --build "$static" -j3 --target kv_flashprogram kv_flashread
share=$tmp/share
mkdir -p "$share/bin" "$share/work" "$share/sync"
cp "$static/kv_flashprogram" "$static/kv_flashread" "$share/bin/"
quietly g++ -std=c++20 -O2 -static -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -o "$share/bin/guesthelp" "$here/guesthelp.cpp"
cp "$here/guest.sh" "$share/"

# ---- the kernel ----
# Whatever linux-image-amd64 depends on today, unpacked here only.
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
if [[ -z $kpkg && $(id -u) -eq 0 ]]; then
    quietly apt-get update -qq
    kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
fi
[[ -n $kpkg ]] || cannot "apt-cache does not know linux-image-amd64"
say "kernel package $kpkg"
mkdir -p "$tmp/deb"
(cd "$tmp/deb" && quietly apt-get download -q "$kpkg") || cannot "apt-get download $kpkg failed"
kroot=$tmp/kernel
quietly dpkg -x "$tmp"/deb/*.deb "$kroot"
kver=$(ls "$kroot/lib/modules")
[[ -f $kroot/boot/vmlinuz-$kver ]] || cannot "$kpkg holds no boot/vmlinuz-$kver"
vmlinuz=$tmp/vmlinuz
cp "$kroot/boot/vmlinuz-$kver" "$vmlinuz"

# ---- the initramfs ----
# busybox, /init, and the modules for the 9p share, the xHCI controller
# and the FTDI adapter, in the order modprobe would load them (depmod
# first, for modules.dep).
quietly depmod -b "$kroot" "$kver"
initfs=$tmp/initramfs
mkdir -p "$initfs/bin" "$initfs/lib/modules"
cp /bin/busybox "$initfs/bin/"
cp "$here/init" "$initfs/init"
for m in virtio_pci 9pnet_virtio 9p xhci_pci usbserial ftdi_sio; do
    modprobe -d "$kroot" -S "$kver" --show-depends "$m" || cannot "module $m not found in $kpkg"
done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' >"$tmp/modules.list"
kmods=$kroot/lib/modules/$kver
while read -r ko; do
    rel=${ko#"$kmods"/}
    mkdir -p "$initfs/lib/modules/$(dirname "$rel")"
    cp "$ko" "$initfs/lib/modules/$rel"
    echo "$rel"
done <"$tmp/modules.list" >"$initfs/lib/modules/modules.order"
(cd "$initfs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$tmp/initrd.gz"
# The unpacked package is some 400 MB, and nothing more is taken from it.
rm -rf "$kroot" "$tmp/deb" "$initfs"

# ---- images and what the tools must print ----
# Two sets, so that the second run's flash cannot pass with the first
# run's contents. AF1 images fill the block; the user region is AF0's last
# page (erased with -e0,63 first).
work=$share/work
af1_size=133120
region_size=2048
region_addr=0x0601F800
region_offset=$((0x1F800))
chunk=1496 # the tool's default chunk size (-z): one dot per chunk at -v
for set in a b; do
    head -c $af1_size /dev/urandom >"$work/af1-$set.bin"
    head -c $region_size /dev/urandom >"$work/region-$set.bin"
done
# A copy of af1-b.bin with one byte changed at 0x123, for a compare that
# must fail there.
cp "$work/af1-b.bin" "$work/af1-bad.bin"
old=$(od -An -tx1 -j $((0x123)) -N1 "$work/af1-b.bin" | tr -d ' ')
new=$(printf '%02x' $((0x$old ^ 0xFF)))
printf "\\x$new" | dd of="$work/af1-bad.bin" bs=1 seek=$((0x123)) conv=notrunc status=none
cat >"$work/params.sh" <<EOF
devices="ttyS1 ttyUSB0"
af1_a=af1-a.bin
af1_b=af1-b.bin
af1_bad=af1-bad.bin
region_a=region-a.bin
region_b=region-b.bin
region_addr=$region_addr
EOF
dots() { local n=$(((($1) + chunk - 1) / chunk)); printf '%*s' "$n" '' | tr ' ' '.'; }
: >"$work/empty.txt"
{
    echo "Erasing AF1 with mask ffffffffffffffff"
    echo "Erasing AF0 with mask 0000000000000001"
    echo "Programming APP Flash 1 (AF1) with file af1-a.bin"
    echo "$(dots $af1_size)Done!"
    echo "Programming region-a.bin to address $((region_addr))"
    echo "$(dots $region_size)Done!"
} >"$work/expect-run.txt"
{
    echo "Erasing AF1 with mask ffffffffffffffff"
    echo "Verified erase of AF1 (131072 bytes)"
    echo "Erasing AF0 with mask 0000000000000001"
    echo "Verified erase of AF0 (2048 bytes)"
    echo "Programming APP Flash 1 (AF1) with file af1-b.bin"
    echo "$(dots $af1_size)Done!"
    echo "Verified AF1 ($af1_size bytes)"
    echo "Programming region-b.bin to address $((region_addr))"
    echo "$(dots $region_size)Done!"
    echo "Verified region-b.bin ($region_size bytes)"
} >"$work/expect-run-verify.txt"
{
    echo "Compare AF1: $af1_size bytes from 0x08000000 match af1-b.bin"
    echo "Compare Region: $region_size bytes from 0x0601f800 match region-b.bin"
} >"$work/expect-compare.txt"
echo "Compare AF1: flash 0x08000123 holds 0x$old, file has 0x$new" >"$work/expect-differs.txt"
{
    printf 'WF  %s  0 of 64 pages in use\n' "$(printf '%64s' '' | tr ' ' '.')"
    printf 'AF0 %s#  1 of 64 pages in use\n' "$(printf '%63s' '' | tr ' ' '.')"
    printf 'AF1 %s  64 of 64 pages in use\n' "$(printf '%64s' '' | tr ' ' '#')"
} >"$work/expect-map.txt"
echo "KHI_Open: Device or resource busy" >"$work/expect-busy.txt"
echo "Compare AF1: $af1_size bytes from 0x08000000 match af1-b.bin" >"$work/expect-reopen.txt"

# ---- the two emulators ----
declare -A sim_pid_of pty_of
for d in ttyS1 ttyUSB0; do
    mkdir -p "$tmp/sim-$d"
    tmp=$tmp/sim-$d start_sim --uart --flash-dir "$tmp/flash-$d" --trace "$tmp/trace-$d.txt" >/dev/null
    sim_pid_of[$d]=$sim_pid
    sims+=("$sim_pid")
    sim_pid=
    pty_of[$d]=${ready##* }
done

# ---- the checks' lines ----
passed=0
failed=0
line() {
    echo "$1"
    case $1 in
    PASS*) passed=$((passed + 1)) ;;
    FAIL*) failed=$((failed + 1)) ;;
    esac
}

# ---- the virtual machine ----
# The console on the first serial port (ttyS0, into a file), so that the
# 16550 under test is ttyS1; the adapter behind QEMU's xHCI controller; no
# network device.
qemu_args=(
    -nodefaults -no-user-config -nographic -nic none -monitor none
    -m 256M -smp 1
    -kernel "$vmlinuz" -initrd "$tmp/initrd.gz"
    -append "console=ttyS0 panic=-1 quiet"
    -no-reboot
    -serial "file:$tmp/console.log"
    -chardev "serial,path=${pty_of[ttyS1]},id=s1" -serial chardev:s1
    -device qemu-xhci
    -chardev "serial,path=${pty_of[ttyUSB0]},id=u0" -device usb-serial,chardev=u0
    -fsdev "local,id=share,path=$share,security_model=none"
    -device virtio-9p-pci,fsdev=share,mount_tag=share
)
# start_guest ACCEL: QEMU in the background, $qemu_pid. A plain child of
# this script is not a session leader, so it cannot take the pseudo-terminal
# it opens as its controlling terminal; one that could would die of SIGHUP
# when the emulator behind it ends (the pull check does just that).
start_guest() {
    accel=$1
    qemu-system-x86_64 "${qemu_args[@]}" -accel "$accel" </dev/null >"$tmp/qemu.out" 2>&1 &
    qemu_pid=$!
    local stat=()
    read -r -a stat <"/proc/$qemu_pid/stat" 2>/dev/null || true
    if [[ ${stat[5]:-} == "$qemu_pid" ]]; then
        say "QEMU runs as a session leader" >&2
        exit 1
    fi
}
# The guest's /init writes share/booted once the share is mounted: about 3 s
# after the start with TCG on this kind of machine, less with KVM. KVM when
# the machine offers it, but a nested KVM may take the guest and never run
# it (seen: stuck right after the boot loader), so the guest gets 20 s to
# show up before TCG takes over.
booted() {
    local n
    for ((n = 0; n < $1 * 50; n++)); do
        [[ -e $share/booted ]] && return 0
        kill -0 "$qemu_pid" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}
say "guest kernel $kver; ttyS1 on ${pty_of[ttyS1]}, ttyUSB0 on ${pty_of[ttyUSB0]}"
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
    start_guest kvm
    if ! booted 20; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
        say "KVM did not bring the guest up within 20 s: TCG instead"
        start_guest tcg
    fi
else
    start_guest tcg
fi
if booted 60; then
    say "guest up with $accel after $((SECONDS - started)) s"
else
    line "FAIL guest boot: no share mounted within 60 s; QEMU: $(tail -n 2 "$tmp/qemu.out" | tr '\n' '|')"
    kill "$qemu_pid" 2>/dev/null || true
fi

# ---- the host's side of the checks ----
lines_shown=0
# The guest's result lines that have not been shown yet (complete lines
# only). Sets $ended once the guest wrote END.
ended=
show_results() {
    [[ -f $share/results ]] || return 0
    local -a all
    mapfile -t all <"$share/results"
    [[ $(tail -c 1 "$share/results") == "" ]] || unset 'all[-1]'
    while ((lines_shown < ${#all[@]})); do
        if [[ ${all[lines_shown]} == END ]]; then
            ended=1
        else
            line "${all[lines_shown]}"
        fi
        lines_shown=$((lines_shown + 1))
    done
}
# flash DEVICE CHECK AF1_IMAGE REGION_IMAGE: the emulator's flash files
# hold both images (the flash folder is written before each reply).
host_flash() {
    local dev=$1 check=$2 dir=$tmp/flash-$1 why
    if why=$(check AF1 "$work/$3" "$dir/af1.bin" 0 2>&1 &&
        check user "$work/$4" "$dir/af0.bin" "$region_offset" 2>&1); then
        line "PASS $dev $check"
    else
        line "FAIL $dev $check: $(echo "$why" | tail -n 1)"
    fi
}
# pull DEVICE: the emulator ends, its pseudo-terminal hangs up, and QEMU
# detaches the USB adapter behind it.
host_pull() {
    local pid=${sim_pid_of[$1]}
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}
handle() {
    case $1 in
    flash) host_flash "$2" "$3" "$4" "$5" ;;
    pull) host_pull "$2" ;;
    *) line "FAIL host request: unknown request $*" ;;
    esac
}

deadline=$((started + test_seconds))
next=1
while kill -0 "$qemu_pid" 2>/dev/null; do
    show_results
    if [[ -f $share/sync/req.$next ]]; then
        read -r -a request <"$share/sync/req.$next"
        handle "${request[@]}"
        : >"$share/sync/ack.$next"
        next=$((next + 1))
        continue
    fi
    if ((SECONDS > deadline)); then
        line "FAIL guest time: still running $test_seconds s after the start"
        kill "$qemu_pid"
        break
    fi
    sleep 0.02
done
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
show_results
if [[ -z $ended ]]; then
    line "FAIL guest end: the checks did not finish (QEMU status $qemu_status); console: $(tail -n 3 "$tmp/console.log" | tr '\n' '|')"
fi
# What the guest measured, for the record (no check rests on them but the
# pull's 1 s bound).
for f in "$share"/logs/*.ms; do
    [[ -f $f ]] || continue
    n=$(basename "$f" .ms)
    say "${n%%.*} ${n#*.}: the run ended $(cat "$f") ms after the $([[ $n == *sigint ]] && echo SIGINT || echo request)"
done
say "took $((SECONDS - started)) s"
echo "$who: $passed passed, $failed failed"
((failed == 0))
