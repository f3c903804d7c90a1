#!/usr/bin/env bash
# Runs every test: builds the library, the C++ tests and the extension, runs the C++ tests
# with CTest and the Python tests with pytest, then builds the documentation with warnings as
# errors (scripts/docs.sh). Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "$0")/env.sh"

ensure_venv "${PYTHON_TEST_PACKAGES[@]}"
ensure_gtest
export PATH="$VENV/bin:$PATH"

BUILD="$ROOT/build/dev"
configure_build "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"

echo "== C++ tests"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")

echo "== Python tests"
PYTHONPATH="$BUILD/python:$ROOT/python" "$PY" -m pytest -q "$ROOT/tests/python"

echo "== Documentation (warnings are errors)"
bash "$ROOT/scripts/docs.sh"
