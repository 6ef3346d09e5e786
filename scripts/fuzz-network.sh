#!/usr/bin/env bash
# Builds the network fuzzers with clang++ (libFuzzer + ASan + UBSan) and runs each for a
# while over its committed seed corpus:
#   fuzz_http_head  the request head parser of the server's port and the browser checks
#   fuzz_routing    WebSocket message routing into real blocks, every route
#
#   scripts/fuzz-network.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to /tmp/orvane-fuzz-network, SECONDS (per fuzzer) to 60. New inputs
# go to BUILD_DIR/corpus-<name> (the committed seeds are only read); a crash, leak or hang
# leaves its input in BUILD_DIR and makes the script exit non-zero. The fuzzers link the
# server library, so they are built through CMake (option ORVANE_FUZZ) in BUILD_DIR/build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-/tmp/orvane-fuzz-network}"
SECONDS_TO_RUN="${2:-60}"
CXX="${FUZZ_CXX:-clang++}"
CC="${FUZZ_CC:-clang}"

case "$SECONDS_TO_RUN" in
  ''|*[!0-9]*) echo "fuzz-network: SECONDS must be a whole number, not '$SECONDS_TO_RUN'" >&2; exit 2 ;;
esac

mkdir -p "$BUILD_DIR"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"

# shellcheck source=scripts/fuzz-setup.sh
. "$ROOT/scripts/fuzz-setup.sh"
ensure_libfuzzer fuzz-network "$BUILD_DIR" "$CXX"

# A build folder left by another checkout cannot be reused: CMake refuses a second source tree.
cache="$BUILD_DIR/build/CMakeCache.txt"
home="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache" 2>/dev/null || true)"
if [ -f "$cache" ] && [ "$(realpath -m "$home")" != "$(realpath "$ROOT")" ]; then
  echo "fuzz-network: $BUILD_DIR/build was made from another checkout; starting it afresh"
  rm -rf "$BUILD_DIR/build"
fi

echo "fuzz-network: building in $BUILD_DIR/build"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$ROOT" -B "$BUILD_DIR/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DORVANE_FUZZ=ON -DORVANE_WEB=OFF \
  -DORVANE_BUILD_BENCH=OFF -DORVANE_JEMALLOC=OFF >/dev/null
cmake --build "$BUILD_DIR/build" --target fuzz_http_head fuzz_routing -- -j"${FUZZ_JOBS:-2}"

seeds="$ROOT/tests/server/network/fuzz"
status=0
for name in http_head routing; do
  case "$name" in
    http_head) corpus="$seeds/head_corpus"; dict="$seeds/head.dict" ;;
    routing) corpus="$seeds/routing_corpus"; dict="$seeds/routing.dict" ;;
  esac
  mkdir -p "$BUILD_DIR/corpus-$name"
  echo "fuzz-network: fuzzing $name for ${SECONDS_TO_RUN}s"
  # -timeout turns a hang into a failure; leaks are reported by ASan at each input.
  (cd "$BUILD_DIR" && QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='*=false' \
    "$BUILD_DIR/build/bin/fuzz_$name" \
    -max_total_time="$SECONDS_TO_RUN" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$dict" -artifact_prefix="$BUILD_DIR/$name-" -print_final_stats=1 \
    "$BUILD_DIR/corpus-$name" "$corpus") || status=1
done
exit "$status"
