#!/usr/bin/env bash
# Trains the fixed model grid of bench/golden_models.cc and compares its hashes with a recorded
# file. Usage: scripts/golden_models.sh BUILD_DIR [RECORD]   (RECORD defaults to
# bench/golden_models.txt; with RECORD missing, the hashes are written to it instead.)
set -euo pipefail
build=${1:?build directory}
record=${2:-"$(dirname "$0")/../bench/golden_models.txt"}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnlight_golden.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$build/bench/golden_models" "$scratch" > "$scratch/hashes.txt" 2> "$scratch/log.txt" ||
  { tail -5 "$scratch/log.txt" >&2; exit 1; }
if [[ ! -f "$record" ]]; then
  cp "$scratch/hashes.txt" "$record"
  echo "recorded $(wc -l < "$record") lines in $record"
elif diff -u "$record" "$scratch/hashes.txt"; then
  echo "golden hashes unchanged ($(wc -l < "$record") lines)"
else
  echo "golden hashes CHANGED" >&2
  exit 1
fi
