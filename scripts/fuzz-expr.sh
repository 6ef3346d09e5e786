#!/usr/bin/env bash
# Builds the calibration-expression fuzzer with clang++ (libFuzzer + ASan + UBSan) and
# runs it for a while over the committed seed corpus.
#
#   scripts/fuzz-expr.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to /tmp/orvane-fuzz-expr, SECONDS to 60. New inputs the fuzzer finds
# go to BUILD_DIR/corpus (the committed seeds are only read); a crash, leak or hang leaves
# its input in BUILD_DIR and makes the script exit non-zero. When clang's fuzzer runtime
# is missing it is installed with apt-get (as root or through sudo).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-/tmp/orvane-fuzz-expr}"
SECONDS_TO_RUN="${2:-60}"
CXX="${FUZZ_CXX:-clang++}"

case "$SECONDS_TO_RUN" in
  ''|*[!0-9]*) echo "fuzz-expr: SECONDS must be a whole number, not '$SECONDS_TO_RUN'" >&2; exit 2 ;;
esac

mkdir -p "$BUILD_DIR/corpus"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"

# shellcheck source=scripts/fuzz-setup.sh
. "$ROOT/scripts/fuzz-setup.sh"
ensure_libfuzzer fuzz-expr "$BUILD_DIR" "$CXX"

echo "fuzz-expr: building $BUILD_DIR/fuzz_server_expr"
"$CXX" -std=c++17 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -I "$ROOT/server" \
  "$ROOT/server/expr/expression.cpp" "$ROOT/tests/server/expr/fuzz_expr.cpp" \
  -o "$BUILD_DIR/fuzz_server_expr"

echo "fuzz-expr: fuzzing for ${SECONDS_TO_RUN}s"
cd "$BUILD_DIR"
# -timeout turns a hang into a failure; leaks are reported by ASan at each input.
exec ./fuzz_server_expr \
  -max_total_time="$SECONDS_TO_RUN" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$ROOT/tests/server/expr/expr.dict" -artifact_prefix="$BUILD_DIR/" -print_final_stats=1 \
  "$BUILD_DIR/corpus" "$ROOT/tests/server/expr/corpus"
