#!/usr/bin/env bash
# Benchmarks Tarnlight against LightGBM, XGBoost, CatBoost and scikit-learn in the virtual
# environment .venv-bench (kept apart from the test environment), installing the peers from
# PyPI and tarnlight from this checkout. Arguments go to bench/driver.py (--quick, --libs, ...).
# Results: bench/results/<date>[-quick].{json,md} and -time.png, -metric.png.
set -euo pipefail
source "$(dirname "$0")/env.sh"

VENV="$ROOT/.venv-bench"
# xgboost-cpu is the same module as xgboost without the GPU runtime libraries.
ensure_venv numpy scikit-learn lightgbm xgboost-cpu catboost matplotlib
echo "== installing tarnlight (pip install .)"
"$PY" -m pip install --quiet "$ROOT"
"$PY" "$ROOT/bench/driver.py" "$@"
