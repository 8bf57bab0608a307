#!/usr/bin/env bash
# Runs the browser build's tests (tests/web, pytest, headless Chromium):
#
#   tests/web/run_pytest.sh WEB_DIR KV_MODSIM KV_FLASHPROGRAM ARTIFACTS
#
# WEB_DIR is the folder that `make web` fills (the page, its script, the
# .wasm). Without the web build, python3-pytest, python3-selenium,
# chromium or chromium-driver the run is skipped (77) with the reason,
# except under CI (CI=true), where it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 4 ]] || { echo "usage: $0 WEB_DIR KV_MODSIM KV_FLASHPROGRAM ARTIFACTS" >&2; exit 2; }

python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
missing=()
for module in pytest selenium; do
    "$python" -c "import $module" 2>/dev/null || missing+=("python3-$module")
done
for program in /usr/bin/chromium /usr/bin/chromedriver; do
    [[ -x $program ]] || missing+=("${program##*/}")
done
[[ -f $1/kvflash_web.wasm ]] || missing+=("the web build in $1 (make web)")
if ((${#missing[@]})); then
    if [[ ${CI:-} == true ]]; then
        echo "browser tests: missing ${missing[*]}" >&2
        exit 1
    fi
    echo "skipped: missing ${missing[*]}"
    exit 77
fi

export KV_WEB_DIR=$1 KV_MODSIM=$2 KV_FLASHPROGRAM=$3 KV_WEB_ARTIFACTS=$4
mkdir -p "$KV_WEB_ARTIFACTS"
# Chromium and the emulator are not ours to sanitize.
unset LD_PRELOAD
export PYTHONDONTWRITEBYTECODE=1
exec "$python" -m pytest -p no:cacheprovider -q -rs "$here"
