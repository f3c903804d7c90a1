#!/usr/bin/env bash
# The main job: installs the package into the local virtual environment with pip and trains
# and evaluates models on data that ships offline.
set -euo pipefail
source "$(dirname "$0")/env.sh"

ensure_venv numpy scikit-learn
echo "== installing tarnlight (pip install .)"
"$PY" -m pip install --quiet "$ROOT"
"$PY" "$ROOT/scripts/demo.py"
