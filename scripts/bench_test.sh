#!/usr/bin/env bash
# Runs the benchmark harness's own tests (bench/tests: the report writer, the quality gate's
# judgement, case names). They need neither the peer libraries nor a build, and are kept out of
# scripts/test.sh like the rest of bench/.
set -euo pipefail
source "$(dirname "$0")/env.sh"

ensure_venv "${PYTHON_TEST_PACKAGES[@]}"
cd "$ROOT"
"$PY" -m pytest -q -p no:cacheprovider bench/tests "$@"
