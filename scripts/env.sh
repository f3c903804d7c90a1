# Shared set-up for the project's commands: picks a Python (3.13 preferred), creates or reuses
# the local virtual environment .venv, installs the Python packages the command needs and, for
# the C++ tests, GoogleTest from Debian's packages. Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
JOBS="${JOBS:-$(nproc)}"

# Prints the first interpreter that actually starts: python3.13 on PATH, a pyenv-installed
# 3.13, then python3.
pick_python() {
  local candidates=(python3.13)
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  for p in "$pyenv_root"/versions/3.13*/bin/python3.13; do
    [ -x "$p" ] && candidates+=("$p")
  done
  candidates+=(python3)
  for p in "${candidates[@]}"; do
    if "$p" -c 'import sys, venv' >/dev/null 2>&1; then
      echo "$p"
      return 0
    fi
  done
  echo "no working python3 found" >&2
  return 1
}

# ensure_venv PACKAGE...: creates .venv if missing and installs the packages into it.
ensure_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    local py
    py="$(pick_python)"
    echo "== creating $VENV with $py"
    "$py" -m venv "$VENV"
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
  fi
  if [ "$#" -gt 0 ]; then
    "$VENV/bin/python" -m pip install --quiet "$@"
  fi
  PY="$VENV/bin/python"
}

# ensure_gtest: installs Debian's GoogleTest when its headers are missing (needs root; a
# non-root user runs `sudo apt-get install -y libgtest-dev` once instead).
ensure_gtest() {
  if [ -f /usr/include/gtest/gtest.h ]; then return 0; fi
  if [ "$(id -u)" != 0 ]; then
    echo "GoogleTest is missing: run 'sudo apt-get install -y libgtest-dev' once" >&2
    return 1
  fi
  echo "== installing GoogleTest (libgtest-dev)"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
}

# configure_build DIR [CMAKE_ARGS...]: configures a CMake build of the library, the C++ tests
# and the extension against the virtual environment's Python and pybind11.
configure_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja \
    -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" "$@" >/dev/null
}

PYTHON_TEST_PACKAGES=(numpy pytest pybind11 scikit-build-core ninja cmake scikit-learn pandas
                      matplotlib scipy pyarrow polars "dask[distributed]")
