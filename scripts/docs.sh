#!/usr/bin/env bash
# Builds the documentation: HTML in build/docs/html, from docs/ with Sphinx, warnings as errors.
# Installs the `docs` extra of pyproject.toml into .venv (beside the test packages), builds the
# _tarnlight extension in build/dev (configured as scripts/test.sh configures it) for autodoc,
# and exits non-zero on any warning.
set -euo pipefail
source "$(dirname "$0")/env.sh"

ensure_venv
# The docs extra, read from pyproject.toml so that its pins live in one place.
mapfile -t DOCS_PACKAGES < <("$PY" - "$ROOT/pyproject.toml" <<'PYTHON'
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["docs"]))
PYTHON
)
ensure_venv "${PYTHON_TEST_PACKAGES[@]}" "${DOCS_PACKAGES[@]}"
ensure_gtest
export PATH="$VENV/bin:$PATH"

BUILD="$ROOT/build/dev"
configure_build "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS" --target _tarnlight

OUT="$ROOT/build/docs"
start=$SECONDS
# -E: read every page again, so that a warning shows on every run, not only after a change.
PYTHONPATH="$BUILD/python:$ROOT/python" "$PY" -m sphinx -b html -W --keep-going -E -q \
  -d "$OUT/doctrees" "$ROOT/docs" "$OUT/html"
echo "== documentation built in $((SECONDS - start)) s: $OUT/html/index.html"
