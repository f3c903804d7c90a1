#!/usr/bin/env bash
# Installs the library of BUILD_DIR to a temporary prefix, builds examples/ against that prefix
# alone (find_package; the source tree is not on its include path) and runs the program.
# Usage: scripts/example_test.sh BUILD_DIR [LINK_FLAGS]
# LINK_FLAGS go to the example's link (a sanitized library needs the sanitizer runtimes).
set -euo pipefail
build=${1:?build directory}
link_flags=${2:-}
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnlight_example.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$root/examples" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$scratch/build" >/dev/null
"$scratch/build/train_predict"
