#!/usr/bin/env bash
# Builds the server and its board plugins and starts it on the simulated boards
# with the demo configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
"$root/scripts/install-deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
config="$root/config/orvane_config_qdcpos.json"
if [ ! -x build/bin/orvane-boards-server ] || [ ! -f "$config" ]; then
  echo "The server or the demo configuration is not built yet; only the plugins are."
  exit 1
fi
mkdir -p "$root/build/demo-storage"
cd build/bin
exec ./orvane-boards-server --config "$config" "$@"
