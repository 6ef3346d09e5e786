#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are present.
set -euo pipefail
packages=(cmake ninja-build g++ clang pkg-config qtbase5-dev libqt5websockets5-dev
          libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev libgsl-dev chromium
          dpkg-dev file help2man nats-server libnats-dev libssl-dev libhdf5-dev libsimdjson-dev
          nlohmann-json3-dev python3 python3-websockets python3-numpy python3-h5py python3-pytest
          python3-prometheus-client prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js and npm build the dashboard; the machine may already have them from elsewhere
# than Debian (Debian's npm package conflicts with such an installation).
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
