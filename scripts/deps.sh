#!/usr/bin/env bash
# Checks the build dependencies and installs the missing ones with apt-get
# when run as root; otherwise says exactly what to install.
set -euo pipefail

missing=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd cmake || missing+=(cmake)
have_cmd g++ || missing+=(g++)
have_cmd make || missing+=(make)
for pkg in libgtest-dev libgmock-dev; do
  have_pkg "$pkg" || missing+=("$pkg")
done
# Extra packages that some targets need (the tests' GNU parallel,
# benchmarks, fuzzing, the Windows build) are named by their callers through
# KV_EXTRA_PKGS.
for pkg in ${KV_EXTRA_PKGS:-}; do
  have_pkg "$pkg" || missing+=("$pkg")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && have_cmd apt-get; then
  echo "Installing build dependencies: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing build dependencies: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
