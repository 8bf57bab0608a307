#!/usr/bin/env bash
# The Python package's install recipe of README.md ("The Python package"),
# run exactly as written: the shell lines of its code block after the
# marker `<!-- python-install: ...`, in a clean clone of this repository's
# HEAD in a scratch folder, then checked: the package imported from the
# virtual environment (not from the source tree), the library's version
# printed as the recipe's last line and equal to the project's, the
# launchers kv_station and kv_logcheck in the environment, and no build
# folder or egg-info left in python/.
#
#   scripts/python-install-check.sh
#
# Needs git; the recipe's `make python` installs what the build needs when
# run as root (scripts/deps.sh). JOBS is passed on to make.
set -euo pipefail
cd "$(dirname "$0")/.."
who=python-install-check

fail() {
    echo "$who: $*" >&2
    echo "$who: FAILED" >&2
    exit 1
}

recipe=$(awk '/^<!-- python-install:/ { marked = 1; next }
              marked && /^```sh$/ { inside = 1; next }
              inside && /^```$/ { exit }
              inside { print }' README.md)
[[ -n $recipe ]] || fail "README.md has no code block after <!-- python-install: ... -->"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv_pyinstall.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
git clone -q --no-hardlinks . "$tmp/clone" || fail "git clone failed"
echo "== The recipe, in a clean clone ($(git -C "$tmp/clone" rev-parse --short HEAD))"
sed 's/^/    /' <<<"$recipe"
(cd "$tmp/clone" && bash -euo pipefail -c "$recipe") >"$tmp/out" 2>&1 ||
    { cat "$tmp/out" >&2; fail "the recipe failed"; }

clone=$tmp/clone
version=$(sed -n 's/^project(kv_flashprogram VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
printed=$(tail -n 1 "$tmp/out")
[[ $printed == "$version" ]] || { cat "$tmp/out" >&2; fail "the recipe printed '$printed', not the version $version"; }
# From the environment's site-packages, with the version that the build
# wrote, and no copy of the source tree on the path.
where=$(cd "$tmp" && env -u PYTHONPATH "$clone/.venv/bin/python" -c \
        'import kvflash; print(kvflash.__file__, kvflash.__version__)') || fail "kvflash does not import from the environment"
[[ $where == "$clone/.venv/lib/python3"*"/site-packages/kvflash/__init__.py $version" ]] ||
    fail "kvflash imported as: $where"
echo "  kvflash.library_version(): $printed; kvflash from ${where#"$clone"/}"
# The launchers of the package's programs, in the environment's bin/, run
# from there with the environment's package.
for program in kv_station kv_logcheck; do
    [[ -x $clone/.venv/bin/$program ]] || fail "the environment has no $program launcher"
done
got=$(cd "$tmp" && env -u PYTHONPATH "$clone/.venv/bin/kv_station" --version) || fail "kv_station --version failed"
[[ $got == "kv_station $version" ]] || fail "kv_station --version printed '$got'"
: >"$tmp/empty.jsonl"
got=$(cd "$tmp" && env -u PYTHONPATH "$clone/.venv/bin/kv_logcheck" --schemas "$clone/docs/schema" empty.jsonl) ||
    fail "kv_logcheck failed"
[[ $got == "empty.jsonl: empty: no records" ]] || fail "kv_logcheck printed '$got'"
echo "  launchers: .venv/bin/kv_station, .venv/bin/kv_logcheck"
# pip built out of the package's tree: nothing of the build is left in it.
for left in python/build python/kvflash.egg-info; do
    [[ ! -e $clone/$left ]] || fail "the build left $left in the tree"
done
echo "$who: OK"
