#!/usr/bin/env bash
# Builds the Debian packages from a clean Release build:
#   scripts/build-deb.sh [output folder]      (default: dist/)
# gives orvane-boards-server_<version>_<arch>.deb and orvane-sim_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
"$PWD/scripts/install-deps.sh"
build=build-deb
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF -DORVANE_SANITIZE=OFF
cmake --build "$build" -j "$(nproc)"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"
for deb in "$out"/*.deb; do
  echo "== $deb"
  dpkg-deb -f "$deb" Package Version Depends
done
