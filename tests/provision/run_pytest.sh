#!/usr/bin/env bash
# Runs the provisioning tests (tests/provision, pytest) against a build:
#
#   tests/provision/run_pytest.sh LIBRARY KV_MODSIM KV_FLASHPROGRAM
#
# They need python3-pytest, python3-cryptography, python3-pykcs11, softhsm2,
# openssl and gcc (make test installs them as root); without one of them
# the run is skipped (77) with the reason, except under CI (CI=true), where
# it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[[ $# -eq 3 ]] || { echo "usage: $0 LIBRARY KV_MODSIM KV_FLASHPROGRAM" >&2; exit 2; }

# Debian's python3-* modules are installed for the system's interpreter.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
missing=()
for module in pytest cryptography PyKCS11; do
    "$python" -c "import $module" 2>/dev/null || missing+=("python3-${module,,}")
done
[[ -e /usr/lib/softhsm/libsofthsm2.so ]] || missing+=(softhsm2)
command -v softhsm2-util >/dev/null || missing+=(softhsm2)
command -v openssl >/dev/null || missing+=(openssl)
command -v gcc >/dev/null || missing+=(gcc)
if ((${#missing[@]})); then
    if [[ ${CI:-} == true ]]; then
        echo "provisioning tests: missing ${missing[*]} (apt-get install ${missing[*]})" >&2
        exit 1
    fi
    echo "skipped: missing ${missing[*]} (apt-get install ${missing[*]})"
    exit 77
fi

export KVFLASH_LIBRARY=$1 KV_MODSIM=$2 KV_FLASHPROGRAM=$3
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}
if [[ -n ${KV_SANITIZER_PRELOAD:-} ]]; then
    export LD_PRELOAD=$KV_SANITIZER_PRELOAD ASAN_OPTIONS=detect_leaks=0
fi
export PYTHONDONTWRITEBYTECODE=1
unset KV_STATION_TOKEN KV_STATION_PKCS11_PIN
exec "$python" -m pytest -p no:cacheprovider -q -rs "$here"
