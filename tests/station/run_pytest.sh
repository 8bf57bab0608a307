#!/usr/bin/env bash
# Runs kv_station's tests (tests/station, pytest) against a build:
#
#   tests/station/run_pytest.sh LIBRARY KV_MODSIM ARTIFACTS [TEST_FILE]...
#
# With test files (test_pool.py, ...) only those run; CTest gives one each.
# ARTIFACTS is a folder of the build where the browser tests leave their
# screenshots and pages. The tests need python3-pytest, python3-selenium
# with chromium and chromium-driver, postgresql, python3-psycopg2 and
# python3-cryptography
# (make test installs them as root); without one of them the run is
# skipped (77) with the reason, except under CI (CI=true), where it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[[ $# -ge 3 ]] || { echo "usage: $0 LIBRARY KV_MODSIM ARTIFACTS [TEST_FILE]..." >&2; exit 2; }

# Debian's python3-* modules are installed for the system's interpreter.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
missing=()
for module in pytest selenium psycopg2 jsonschema cryptography; do
    "$python" -c "import $module" 2>/dev/null || missing+=("python3-$module")
done
for program in /usr/bin/chromium /usr/bin/chromedriver; do
    [[ -x $program ]] || missing+=("${program##*/}")
done
compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null || missing+=(postgresql)
if ((${#missing[@]})); then
    if [[ ${CI:-} == true ]]; then
        echo "kv_station tests: missing ${missing[*]} (apt-get install ${missing[*]})" >&2
        exit 1
    fi
    echo "skipped: missing ${missing[*]} (apt-get install ${missing[*]})"
    exit 77
fi

export KVFLASH_LIBRARY=$1 KV_MODSIM=$2 KV_STATION_ARTIFACTS=$3
mkdir -p "$KV_STATION_ARTIFACTS"
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}
if [[ -n ${KV_SANITIZER_PRELOAD:-} ]]; then
    export LD_PRELOAD=$KV_SANITIZER_PRELOAD ASAN_OPTIONS=detect_leaks=0
fi
export PYTHONDONTWRITEBYTECODE=1
unset KV_STATION_TOKEN
targets=("$here")
if (($# > 3)); then
    targets=()
    for file in "${@:4}"; do targets+=("$here/$file"); done
fi
exec "$python" -m pytest -p no:cacheprovider -q -rs "${targets[@]}"
