#!/usr/bin/env bash
# Fails when a C++ file of the project (src, include, python/src, tests, bench, examples) is not
# formatted as .clang-format says; prints the files and how to fix them. Skips, with a message,
# when clang-format is not installed (Debian: apt-get install -y clang-format); with --ctest the
# skip exits 77, which CTest reports as a skipped test.
set -euo pipefail
if ! command -v clang-format > /dev/null; then
  echo "clang-format not found: format check skipped (apt-get install -y clang-format)"
  [[ "${1:-}" == --ctest ]] && exit 77
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mapfile -t files < <(find src include python/src tests bench examples \
  \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' \) -type f | sort)
unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" > /dev/null 2>&1 || unformatted+=("$f")
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "not formatted as .clang-format says ($(clang-format --version)):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "fix with: clang-format -i FILE..." >&2
  exit 1
fi
echo "format check: ${#files[@]} C++ files formatted"
