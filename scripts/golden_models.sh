#!/usr/bin/env bash
# Trains the fixed model grid of bench/golden_models.cc and compares its hashes with a recorded
# file. Usage: scripts/golden_models.sh [--quick] BUILD_DIR [RECORD]   (RECORD defaults to
# bench/golden_models.txt; with RECORD missing, the full grid's hashes are written to it instead.)
# --quick trains only the program's quick subset and checks that each of its lines appears in
# RECORD unchanged; the C++ test run calls it this way.
set -euo pipefail
quick=()
if [[ "${1:-}" == --quick ]]; then
  quick=(--quick)
  shift
fi
build=${1:?build directory}
record=${2:-"$(dirname "$0")/../bench/golden_models.txt"}
# Threads that wait passively: on a machine busy with other work, spinning threads of the
# two-thread runs lose their time slices and make them many times slower. Results do not
# depend on it.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnlight_golden.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$build/bench/golden_models" "${quick[@]}" "$scratch" > "$scratch/hashes.txt" \
  2> "$scratch/log.txt" || { tail -5 "$scratch/log.txt" >&2; exit 1; }
if [[ ${#quick[@]} -gt 0 ]]; then
  [[ -f "$record" ]] || { echo "no record $record" >&2; exit 1; }
  [[ -s "$scratch/hashes.txt" ]] || { echo "golden_models --quick printed nothing" >&2; exit 1; }
  # Lines of the quick run that the record does not hold, verbatim.
  changed=$(grep -vxF -f "$record" "$scratch/hashes.txt" || true)
  if [[ -n "$changed" ]]; then
    echo "golden hashes CHANGED (quick subset); lines not in $record:" >&2
    echo "$changed" >&2
    exit 1
  fi
  echo "golden hashes unchanged ($(wc -l < "$scratch/hashes.txt") quick-subset lines)"
elif [[ ! -f "$record" ]]; then
  cp "$scratch/hashes.txt" "$record"
  echo "recorded $(wc -l < "$record") lines in $record"
elif diff -u "$record" "$scratch/hashes.txt"; then
  echo "golden hashes unchanged ($(wc -l < "$record") lines)"
else
  echo "golden hashes CHANGED" >&2
  exit 1
fi
