#!/usr/bin/env bash
# Builds the Debian packages (make package), checks them with lintian,
# unpacks them into a scratch root (dpkg -x, no root needed), checks their
# names, versions, maintainer, dependencies, changelogs and contents, runs
# both programs from there (their help, and one real programming run of the
# packaged tool against the packaged emulator), builds tests/capi's C
# program against the packaged library through pkg-config and through
# find_package(kvflash) and runs it, imports the packaged Python package,
# and removes everything again.
#
# lintian may report nothing at the levels error and warning but
# no-copyright-file: the project has no licence yet, and the copyright file
# waits for one.
#
# The packages: kv-flashprogram (the programs), libkvflash0 (the shared
# library), libkvflash-dev (header, link-time library, kvflash.pc) and
# python3-kvflash (the Python package).
#
#   scripts/package-check.sh [--system] [BUILD_DIR]     (default: build-package)
#
# --system, as root: also installs the packages with dpkg -i, runs the
# programs from /usr/bin and the library's checks from the system's paths
# (the loader's cache must know the library: the ldconfig trigger), and
# removes them with dpkg -r (also when a check fails).
set -euo pipefail
cd "$(dirname "$0")/.."

system=0
if [[ ${1:-} == --system ]]; then
    system=1
    shift
fi
build=${1:-build-package}
name=kv-flashprogram
libraries=(libkvflash0 libkvflash-dev python3-kvflash)

# dpkg-dev: dpkg-parsechangelog reads the packaged changelog (and
# dpkg-shlibdeps gives the package its dependencies).
KV_EXTRA_PKGS="dpkg-dev pkg-config lintian" scripts/deps.sh
# Debian's multiarch folder of the library: /usr/lib/<triplet>.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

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
        dpkg -r python3-kvflash libkvflash-dev libkvflash0 "$name" >/dev/null || status=1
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
for package in "$name" "${libraries[@]}"; do
    rm -f "$build"/"$package"_*.deb
done
make --no-print-directory package PACKAGE_BUILD="$build" >"$tmp/make-package.log" 2>&1 ||
    { cat "$tmp/make-package.log" >&2; fail "make package failed"; }
# The version the build took from CMakeLists.txt, with three parts.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $version == *.*.* ]] || version=$version.0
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
          ./usr/share/man/man1/kv_gang.1
          ./usr/share/kv_flashprogram/schema/run-record.schema.json
          ./usr/share/kv_flashprogram/schema/events.schema.json
          ./usr/share/doc/$name/PRODUCTION.md)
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

# The Debian changelog: a native package's (changelog.gz), gzipped,
# readable by dpkg-parsechangelog, its top entry this package's name and
# version, signed by its maintainer.
changelog=$root/usr/share/doc/$name/changelog.gz
[[ -f $changelog ]] || fail "/usr/share/doc/$name/changelog.gz is not in the package"
gzip -dc "$changelog" >"$tmp/changelog" || fail "changelog.gz is not a valid gzip file"
parsed=$(dpkg-parsechangelog -l "$tmp/changelog") || fail "dpkg-parsechangelog cannot read the changelog"
field() { sed -n "s/^$1: //p" <<<"$parsed"; }
[[ $(field Source) == "$name" ]] || fail "changelog: source '$(field Source)', expected $name"
[[ $(field Version) == "$version" ]] || fail "changelog: version '$(field Version)', expected $version"
[[ $(field Maintainer) == "$maintainer" ]] || fail "changelog: signed by '$(field Maintainer)', not the maintainer"
echo "  changelog.gz: $(field Version), $(field Date)"

echo "== The library's packages"
arch=$(dpkg-deb -f "$deb" Architecture)
declare -A lib_deb
# package;architecture;files it must hold;what it must depend on
for entry in \
    "libkvflash0;$arch;./usr/lib/$triplet/libkvflash.so.0 ./usr/lib/$triplet/libkvflash.so.$version;libc6" \
    "libkvflash-dev;$arch;./usr/include/kvflash.h ./usr/include/kvflash_version.h ./usr/lib/$triplet/libkvflash.so ./usr/lib/$triplet/pkgconfig/kvflash.pc ./usr/lib/$triplet/cmake/kvflash/kvflashConfig.cmake ./usr/lib/$triplet/cmake/kvflash/kvflashConfigVersion.cmake ./usr/lib/$triplet/cmake/kvflash/kvflashTargets.cmake;libkvflash0 (= $version)" \
    "python3-kvflash;all;./usr/lib/python3/dist-packages/kvflash/__init__.py ./usr/lib/python3/dist-packages/kvflash/_version.py ./usr/lib/python3/dist-packages/kvflash/py.typed;libkvflash0 (= $version)"; do
    IFS=';' read -r package parch files depends <<<"$entry"
    f=$build/${package}_${version}_$parch.deb
    [[ -f $f ]] || fail "no ${package}_${version}_$parch.deb in $build"
    lib_deb[$package]=$f
    [[ $(dpkg-deb -f "$f" Package) == "$package" ]] || fail "$f: wrong package name"
    [[ $(dpkg-deb -f "$f" Version) == "$version" ]] || fail "$f: wrong version"
    [[ $(dpkg-deb -f "$f" Maintainer) == "$maintainer" ]] || fail "$f: another maintainer"
    [[ $(dpkg-deb -f "$f" Depends) == *"$depends"* ]] || fail "$f: depends on '$(dpkg-deb -f "$f" Depends)', not on $depends"
    # kv_gang's helpers are the programs' business.
    [[ -z $(dpkg-deb -f "$f" Recommends) ]] || fail "$f recommends $(dpkg-deb -f "$f" Recommends)"
    listing=$(dpkg-deb -c "$f")
    for file in $files ./usr/share/doc/$package/changelog.gz; do
        grep -q " $file\( ->.*\)\?\$" <<<"$listing" || fail "$file is not in $package"
    done
    # Each file in one package only.
    if [[ $package != libkvflash0 ]] && grep -q 'libkvflash.so.0' <<<"$(dpkg-deb -c "$f" | grep -v -- '->')"; then
        fail "$package holds the shared library too"
    fi
    dpkg -x "$f" "$root"
    echo "  $package: $(dpkg-deb -f "$f" Depends)"
done
# ldconfig after install and removal through dpkg's trigger, and no
# maintainer scripts; the shlibs file for the packages built against it.
[[ $(dpkg-deb -I "${lib_deb[libkvflash0]}" triggers 2>/dev/null) == "activate-noawait ldconfig" ]] ||
    fail "libkvflash0 does not activate the ldconfig trigger"
for part in preinst postinst prerm postrm; do
    ! dpkg-deb -I "${lib_deb[libkvflash0]}" "$part" >/dev/null 2>&1 || fail "libkvflash0 has a $part script"
done
[[ $(dpkg-deb -I "${lib_deb[libkvflash0]}" shlibs 2>/dev/null) == "libkvflash 0 libkvflash0 (>= $version)" ]] ||
    fail "libkvflash0's shlibs file: $(dpkg-deb -I "${lib_deb[libkvflash0]}" shlibs 2>&1)"
echo "  libkvflash0: the ldconfig trigger, a shlibs file, no maintainer scripts"

echo "== lintian"
# Every tag at the levels error and warning fails, but no-copyright-file.
lintian --display-info "$deb" "${lib_deb[@]}" >"$tmp/lintian.out" 2>"$tmp/lintian.err" || true
grep -v 'running with root privileges is not recommended' "$tmp/lintian.err" >&2 || true
grep -E '^[EW]: ' "$tmp/lintian.out" | grep -v ': no-copyright-file$' >"$tmp/lintian.bad" || true
if [[ -s $tmp/lintian.bad ]]; then
    cat "$tmp/lintian.bad" >&2
    fail "lintian: $(wc -l <"$tmp/lintian.bad") errors or warnings"
fi
echo "  no errors or warnings but no-copyright-file ($(grep -c '^I: ' "$tmp/lintian.out" || true) infos)"

# start_sim BIN FLASH_DIR: the packaged emulator in BIN on a port that the
# system picks, ready; sets sim_pid and port. stop_sim ends it.
start_sim() {
    rm -rf "$2" "$tmp/ready"
    "$1/kv_modsim" --port 0 --flash-dir "$2" --ready-file "$tmp/ready" >/dev/null &
    sim_pid=$!
    for _ in $(seq 100); do
        [[ -s $tmp/ready ]] && break
        kill -0 "$sim_pid" 2>/dev/null || fail "kv_modsim did not start"
        sleep 0.05
    done
    [[ -s $tmp/ready ]] || fail "kv_modsim did not become ready"
    port=$(sed 's/.*://' "$tmp/ready")
}
stop_sim() {
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

# check_library USR [ROOT]: tests/capi's C program built against the
# library under USR (/usr, or a scratch root's usr) through pkg-config and
# through its CMake package, run against the packaged emulator, and the
# Python package imported from there, finding the library by itself. ROOT:
# the scratch root that pkg-config's paths are below.
check_library() {
    local usr=$1 root_dir=${2:-} flags out libdir=$1/lib/$triplet
    read -ra flags <<<"$(PKG_CONFIG_SYSROOT_DIR=$root_dir PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs kvflash)"
    cc -std=c99 -Wall -Wextra -Werror -o "$tmp/kvflash_example" tests/capi/kvflash_example.c \
        "${flags[@]}" -Wl,-rpath,"$libdir" || fail "the C program does not build against $usr"
    rm -rf "$tmp/consumer"
    cmake -S tests/capi/consumer -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$usr" \
        -DKV_EXPECTED_PREFIX="$usr" -DKV_EXPECTED_VERSION="$version" >"$tmp/consumer.log" 2>&1 &&
        cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
        { cat "$tmp/consumer.log" >&2; fail "find_package(kvflash) against $usr"; }
    start_sim "$usr/bin" "$tmp/flash-lib"
    out=$(timeout 60 "$tmp/kvflash_example" tcp 127.0.0.1 "$port") || { echo "$out" >&2; fail "the C program failed against $usr"; }
    echo "  $usr: kvflash_example (pkg-config) over TCP: $(tail -n 1 <<<"$out")"
    out=$(timeout 60 "$tmp/consumer/kvflash_example" tcp 127.0.0.1 "$port") ||
        { echo "$out" >&2; fail "the CMake-built C program failed against $usr"; }
    echo "  $usr: kvflash_example (find_package) over TCP: $(tail -n 1 <<<"$out")"
    stop_sim
    out=$(env -u KVFLASH_LIBRARY -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 \
          PYTHONPATH="${root_dir:+$usr/lib/python3/dist-packages}" \
          /usr/bin/python3 -c 'import kvflash; print(kvflash.__version__, kvflash.library_version(), kvflash._library()._name)') ||
        fail "the Python package does not load from $usr"
    local short=${version%.*}
    [[ $out == "$short $short $libdir/"* ]] || fail "python3 loaded: $out"
    echo "  $usr: python3 -c 'import kvflash': ${out#"$short $short "}"
    # The programs in Python: kv_logcheck finds the schemas below its own
    # prefix and checks the record just written; kv_station answers.
    out=$(env -u KVFLASH_LIBRARY -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 \
          PYTHONPATH="${root_dir:+$usr/lib/python3/dist-packages}" \
          "$usr/bin/kv_logcheck" "$tmp/run.jsonl") || { echo "$out" >&2; fail "$usr/bin/kv_logcheck failed"; }
    env -u KVFLASH_LIBRARY -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 \
        PYTHONPATH="${root_dir:+$usr/lib/python3/dist-packages}" \
        "$usr/bin/kv_station" --help | grep -q 'kv_station' || fail "$usr/bin/kv_station --help failed"
    echo "  $usr: kv_logcheck on the run's log: $out; kv_station --help"
}

# check_programs DIR: both programs in DIR answer their help as documented,
# and the tool programs an image through the emulator.
check_programs() {
    local bin=$1 status out
    set +e
    out=$("$bin/kv_flashprogram" -h 2>&1)
    status=$?
    set -e
    [[ $status -eq 1 ]] || fail "$bin/kv_flashprogram -h: exit status $status, expected 1"
    grep -q "^kv_flashprogram Ver ${version%.*}\$" <<<"$out" || fail "$bin/kv_flashprogram -h: no version banner"
    grep -q 'Primary Usage' <<<"$out" || fail "$bin/kv_flashprogram -h: no usage text"
    "$bin/kv_modsim" --help | grep -q '^Usage: kv_modsim' || fail "$bin/kv_modsim --help failed"
    "$bin/kv_gang" --help | grep -q '^Usage: kv_gang ' || fail "$bin/kv_gang --help failed"
    echo "  $bin: kv_flashprogram -h (status 1), kv_modsim --help and kv_gang --help (status 0)"

    head -c 5000 /dev/urandom >"$tmp/app.bin"
    start_sim "$bin" "$tmp/flash"
    rm -f "$tmp/run.jsonl"
    timeout 60 "$bin/kv_flashprogram" -s 127.0.0.1 -p "$port" -e1 -1 "$tmp/app.bin" --log "$tmp/run.jsonl" \
        || fail "$bin/kv_flashprogram could not program the emulator"
    stop_sim
    cmp -s -n 5000 "$tmp/app.bin" "$tmp/flash/af1.bin" || fail "the image did not arrive in AF1"
    echo "  $bin: programmed AF1 through kv_modsim"
}

echo "== Unpacked into a scratch root"
check_programs "$root/usr/bin"
check_library "$root/usr" "$root"

if [[ $system -eq 1 ]]; then
    [[ $(id -u) -eq 0 ]] || fail "--system needs root"
    for package in "$name" "${libraries[@]}"; do
        if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            fail "$package is already installed; remove it first (dpkg -r $package)"
        fi
    done
    echo "== Installed with dpkg -i"
    dpkg -i "$deb" "${lib_deb[@]}" >/dev/null
    installed=1
    # The trigger ran ldconfig: the loader's cache has the library (under
    # /lib as well when /lib is /usr/lib).
    cached=$(ldconfig -p | sed -n 's/^[[:space:]]*libkvflash\.so\.0 .*=> //p')
    [[ $cached =~ ^(/usr)?/lib/$triplet/libkvflash\.so\.0$ ]] ||
        fail "the loader's cache does not know /usr/lib/$triplet/libkvflash.so.0 after dpkg -i (it has '$cached')"
    echo "  ldconfig -p: libkvflash.so.0 => $cached"
    check_programs /usr/bin
    check_library /usr
    dpkg -r python3-kvflash libkvflash-dev libkvflash0 "$name" >/dev/null
    installed=0
    [[ ! -e /usr/bin/kv_flashprogram ]] || fail "dpkg -r left /usr/bin/kv_flashprogram behind"
    [[ ! -e /usr/lib/$triplet/libkvflash.so.0 ]] || fail "dpkg -r left /usr/lib/$triplet/libkvflash.so.0 behind"
    ! ldconfig -p | grep -q 'libkvflash\.so' || fail "the loader's cache still names libkvflash after dpkg -r"
    [[ ! -e /usr/share/kv_flashprogram ]] || fail "dpkg -r left /usr/share/kv_flashprogram behind"
    echo "  dpkg -r: nothing left behind, the loader's cache forgot the library"
fi
