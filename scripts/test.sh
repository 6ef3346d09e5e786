#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       the chain runtime's tests under ThreadSanitizer, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh"
build=build
extra=()
targets=()
tests=()
case "${1:-}" in
--sanitize)
  build=build-asan
  extra=(-DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF)
  ;;
--tsan)
  # Only the runtime (pins, workers, pool): the rest of the server synchronises through
  # Qt's own mutexes, whose futex waits ThreadSanitizer cannot follow.
  build=build-tsan
  extra=(-DORVANE_TSAN=ON -DORVANE_BUILD_BENCH=OFF)
  targets=(--target test_server_framework)
  tests=(-R '^(ChainRuntime|SharedPacket|Pin|Worker|Direct|Backpressure|DrainMarkers|OrvaneBlock|BlockDataflow|Bursts)')
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}"
  ;;
esac
cmake -S . -B "$build" -G Ninja "${extra[@]}"
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "${tests[@]}"
