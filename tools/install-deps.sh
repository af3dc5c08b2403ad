#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
pkgs=(cmake make g++ libopenblas-serial-dev liblapack-dev libgtest-dev libgmock-dev libbenchmark-dev binutils clang-format clang-tidy libopenmpi-dev openmpi-bin
      libcli11-dev libcsv-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo shellcheck pyflakes3 lld)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
