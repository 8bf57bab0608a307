#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root (dpkg -x, no
# root needed), checks its name, version, maintainer, changelog and
# contents, runs both programs from there (their help, and one real
# programming run of the packaged tool against the packaged emulator), and
# removes everything again.
#
#   scripts/package-check.sh [--system] [BUILD_DIR]     (default: build-package)
#
# --system, as root: also installs the package with dpkg -i, runs the
# programs from /usr/bin, and removes it with dpkg -r (also when a check
# fails).
set -euo pipefail
cd "$(dirname "$0")/.."

system=0
if [[ ${1:-} == --system ]]; then
    system=1
    shift
fi
build=${1:-build-package}
name=kv-flashprogram
version=0.5.0

# dpkg-dev: dpkg-parsechangelog reads the packaged changelog (and
# dpkg-shlibdeps gives the package its dependencies).
KV_EXTRA_PKGS="dpkg-dev" scripts/deps.sh

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_pkg.XXXXXX")
sim_pid=
installed=0
cleanup() {
    local status=$?
    if [[ -n $sim_pid ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if [[ $installed -eq 1 ]]; then
        dpkg -r "$name" >/dev/null || status=1
    fi
    rm -rf "$tmp"
    if [[ $status -eq 0 ]]; then
        echo "package-check: OK"
    else
        echo "package-check: FAILED" >&2
    fi
    exit "$status"
}
trap cleanup EXIT

fail() {
    echo "package-check: $*" >&2
    exit 1
}

echo "== Building the package in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
rm -f "$build"/"$name"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/"$name"_"$version"_*.deb)
[[ -f ${debs[0]} ]] || fail "no ${name}_${version}_*.deb in $build"
deb=${debs[0]}
echo "  $deb"

echo "== Control fields and contents"
[[ $(dpkg-deb -f "$deb" Package) == "$name" ]] || fail "wrong package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "wrong version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
# A name and an address that is not a local mailbox.
[[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "maintainer '$maintainer' is not 'Name <address>'"
[[ $maintainer != *@localhost\> ]] || fail "maintainer '$maintainer' is a local address"
echo "  Maintainer: $maintainer"
[[ -n $(dpkg-deb -f "$deb" Depends) ]] || fail "no dependencies"
echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
contents=$(dpkg-deb -c "$deb")
expected=(./usr/bin/kv_flashprogram ./usr/bin/kv_modsim ./usr/bin/kv_gang
          ./usr/share/man/man1/kv_flashprogram.1 ./usr/share/man/man1/kv_modsim.1
          ./usr/share/man/man1/kv_gang.1)
# kv_flashread is part of the package in the builds that have it.
if [[ -x $build/kv_flashread ]]; then
    expected+=(./usr/bin/kv_flashread ./usr/share/man/man1/kv_flashread.1)
fi
for f in "${expected[@]}"; do
    grep -Eq " $f(\\.gz)?\$" <<<"$contents" || fail "$f is not in the package"
done
echo "  Programs: $(grep -o '/usr/bin/[^ /]\+$' <<<"$contents" | sed 's|.*/||' | paste -sd ' ')"

root=$tmp/root
dpkg -x "$deb" "$root"
for page in "$root"/usr/share/man/man1/*.1*; do
    case $page in
        *.gz) gzip -t "$page" || fail "$page is not a valid gzip file" ;;
    esac
done

# The Debian changelog: gzipped, readable by dpkg-parsechangelog, its top
# entry this package's name and version, signed by its maintainer.
changelog=$root/usr/share/doc/$name/changelog.Debian.gz
[[ -f $changelog ]] || fail "/usr/share/doc/$name/changelog.Debian.gz is not in the package"
gzip -dc "$changelog" >"$tmp/changelog" || fail "changelog.Debian.gz is not a valid gzip file"
parsed=$(dpkg-parsechangelog -l "$tmp/changelog") || fail "dpkg-parsechangelog cannot read the changelog"
field() { sed -n "s/^$1: //p" <<<"$parsed"; }
[[ $(field Source) == "$name" ]] || fail "changelog: source '$(field Source)', expected $name"
[[ $(field Version) == "$version" ]] || fail "changelog: version '$(field Version)', expected $version"
[[ $(field Maintainer) == "$maintainer" ]] || fail "changelog: signed by '$(field Maintainer)', not the maintainer"
echo "  changelog.Debian.gz: $(field Version), $(field Date)"

# check_programs DIR: both programs in DIR answer their help as documented,
# and the tool programs an image through the emulator.
check_programs() {
    local bin=$1 status out
    set +e
    out=$("$bin/kv_flashprogram" -h 2>&1)
    status=$?
    set -e
    [[ $status -eq 1 ]] || fail "$bin/kv_flashprogram -h: exit status $status, expected 1"
    grep -q '^kv_flashprogram Ver 0.5$' <<<"$out" || fail "$bin/kv_flashprogram -h: no version banner"
    grep -q 'Primary Usage' <<<"$out" || fail "$bin/kv_flashprogram -h: no usage text"
    "$bin/kv_modsim" --help | grep -q '^Usage: kv_modsim' || fail "$bin/kv_modsim --help failed"
    "$bin/kv_gang" --help | grep -q '^Usage: kv_gang ' || fail "$bin/kv_gang --help failed"
    echo "  $bin: kv_flashprogram -h (status 1), kv_modsim --help and kv_gang --help (status 0)"

    rm -rf "$tmp/flash" "$tmp/ready"
    head -c 5000 /dev/urandom >"$tmp/app.bin"
    "$bin/kv_modsim" --port 0 --flash-dir "$tmp/flash" --ready-file "$tmp/ready" >/dev/null &
    sim_pid=$!
    for _ in $(seq 100); do
        [[ -s $tmp/ready ]] && break
        kill -0 "$sim_pid" 2>/dev/null || fail "kv_modsim did not start"
        sleep 0.05
    done
    [[ -s $tmp/ready ]] || fail "kv_modsim did not become ready"
    local port
    port=$(sed 's/.*://' "$tmp/ready")
    timeout 60 "$bin/kv_flashprogram" -s 127.0.0.1 -p "$port" -e1 -1 "$tmp/app.bin" \
        || fail "$bin/kv_flashprogram could not program the emulator"
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    cmp -s -n 5000 "$tmp/app.bin" "$tmp/flash/af1.bin" || fail "the image did not arrive in AF1"
    echo "  $bin: programmed AF1 through kv_modsim"
}

echo "== Unpacked into a scratch root"
check_programs "$root/usr/bin"

if [[ $system -eq 1 ]]; then
    [[ $(id -u) -eq 0 ]] || fail "--system needs root"
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
        fail "$name is already installed; remove it first (dpkg -r $name)"
    fi
    echo "== Installed with dpkg -i"
    dpkg -i "$deb" >/dev/null
    installed=1
    check_programs /usr/bin
    dpkg -r "$name" >/dev/null
    installed=0
    [[ ! -e /usr/bin/kv_flashprogram ]] || fail "dpkg -r left /usr/bin/kv_flashprogram behind"
fi
