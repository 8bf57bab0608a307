#!/usr/bin/env bash
# The Python package's install recipe of README.md ("The Python package"),
# run exactly as written: the shell lines of its code block after the
# marker `<!-- python-install: ...`, in a clean clone of this repository's
# HEAD in a scratch folder, then checked: the package imported from the
# virtual environment (not from the source tree), the library's version
# printed as the recipe's last line and equal to the project's.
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
echo "$who: OK"
