#!/usr/bin/env bash
# Builds the C++ tests and the extension with address and undefined-behaviour sanitizers and
# runs both test suites under them.
set -euo pipefail
source "$(dirname "$0")/env.sh"

ensure_venv "${PYTHON_TEST_PACKAGES[@]}"
ensure_gtest
export PATH="$VENV/bin:$PATH"

BUILD="$ROOT/build/sanitize"
configure_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLIGHT_SANITIZE=ON
cmake --build "$BUILD" -j "$JOBS"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== C++ tests (sanitized)"
(cd "$BUILD" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$JOBS")

# The interpreter itself is not instrumented: preload the sanitizer runtime (with libstdc++, so
# its exception interceptor finds the real __cxa_throw) and skip leak checks, which would report
# the interpreter's own allocations.
echo "== Python tests (sanitized extension)"
ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  PYTHONPATH="$BUILD/python:$ROOT/python" "$PY" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"
