#!/usr/bin/env bash
# Runs the kvflash package's tests (tests/python, pytest) against a build:
#
#   tests/python/run_pytest.sh LIBRARY KV_MODSIM KV_FLASHPROGRAM
#
# Debian's python3-* modules are installed for the system's interpreter, so
# /usr/bin/python3 comes before any other python3 on the PATH (a pyenv one
# would not see them). Without pytest the run is skipped (exit status 77)
# with the reason, except under CI (CI=true), where it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[[ $# -eq 3 ]] || { echo "usage: $0 LIBRARY KV_MODSIM KV_FLASHPROGRAM" >&2; exit 2; }

python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
if ! "$python" -c 'import pytest' 2>/dev/null; then
    if [[ ${CI:-} == true ]]; then
        echo "kvflash_python: pytest is missing for $python (apt-get install python3-pytest)" >&2
        exit 1
    fi
    echo "skipped: pytest is not installed for $python (apt-get install python3-pytest)"
    exit 77
fi

export KVFLASH_LIBRARY=$1 KV_MODSIM=$2 KV_FLASHPROGRAM=$3
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}
# A library built with the sanitizers needs their run time first in the
# interpreter (tests/CMakeLists.txt names it); python3's own allocations at
# exit are no leaks of ours.
if [[ -n ${KV_SANITIZER_PRELOAD:-} ]]; then
    export LD_PRELOAD=$KV_SANITIZER_PRELOAD ASAN_OPTIONS=detect_leaks=0
fi
# Nothing written into the source tree: no byte code, no pytest cache.
export PYTHONDONTWRITEBYTECODE=1
# pytest's own exit statuses stand: 5 (no test ran) fails as well.
exec "$python" -m pytest -p no:cacheprovider -q -rs "$here"
