#!/usr/bin/env bash
# Fuzzes the model-file parser with libFuzzer under address and undefined-behaviour sanitizers:
# builds tests/fuzz with clang, writes a seed corpus of valid models of every tier and of the
# older file versions, and runs the fuzzer for a bounded time. Crashing inputs are written to
# build/fuzz/findings/. Debian's clang, its libFuzzer runtime and the LLVM OpenMP headers are
# installed with apt-get when missing (needs root).
# Usage: scripts/fuzz.sh [SECONDS (default 60)] [extra libFuzzer flags...]
set -euo pipefail
source "$(dirname "$0")/env.sh"

RUN_SECONDS="${1:-60}"
shift || true

ensure_clang() {
  if command -v clang++ >/dev/null \
    && [ -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ] \
    && echo '#include <omp.h>' | clang++ -fopenmp -x c++ -fsyntax-only - 2>/dev/null; then
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "clang with libFuzzer is missing: run 'sudo apt-get install -y clang libclang-rt-dev libomp-dev'" >&2
    return 1
  fi
  echo "== installing clang, the libFuzzer runtime and LLVM OpenMP"
  local version
  apt-get update -qq
  version="$(apt-cache depends clang | sed -n 's/.*Depends: clang-\([0-9]*\)$/\1/p' | head -n1)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang \
    "libclang-rt-$version-dev" "libomp-$version-dev" >/dev/null
}

ensure_venv cmake ninja
ensure_clang
export PATH="$VENV/bin:$PATH"

BUILD="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNLIGHT_BUILD_FUZZ=ON -DTARNLIGHT_BUILD_TESTS=OFF -DTARNLIGHT_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_model_load fuzz_seed_corpus

CORPUS="$BUILD/corpus"
FINDINGS="$BUILD/findings"
mkdir -p "$CORPUS" "$FINDINGS"
"$BUILD/tests/fuzz/fuzz_seed_corpus" "$CORPUS"

echo "== fuzzing the model-file parser for ${RUN_SECONDS}s (corpus: $CORPUS)"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -malloc_limit_mb turns any allocation a small input could drive past 64 MB into a finding.
"$BUILD/tests/fuzz/fuzz_model_load" -max_total_time="$RUN_SECONDS" -malloc_limit_mb=64 \
  -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 -artifact_prefix="$FINDINGS/" \
  "$CORPUS" "$@"
