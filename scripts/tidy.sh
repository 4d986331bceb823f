#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the project's own sources, with the compile
# commands of the clang preset; fails on any finding.
# Usage: [JOBS=n] scripts/tidy.sh [file...]   (default: every tracked .cpp file)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset clang >/dev/null
if [ $# -gt 0 ]; then
  files=("$@")
else
  # The compile checks are built by their tests, not listed in the compile commands.
  mapfile -t files < <(git ls-files '*.cpp' | grep -v '^tests/compile_fail/')
fi
# run-clang-tidy takes patterns: anchor each file so that one never matches another.
patterns=()
for f in "${files[@]}"; do patterns+=("^$PWD/$f\$"); done
run-clang-tidy -p build/clang -j "${JOBS:-$(nproc)}" -quiet "${patterns[@]}" 2>&1 |
  sed -e '/^[0-9]* warnings\? generated\.$/d' -e '/^clang-tidy-[0-9]* /d'
echo "clang-tidy: ${#files[@]} files clean"
