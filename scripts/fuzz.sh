#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset) and runs each on its seed corpus for a short
# time. Usage: scripts/fuzz.sh [seconds-per-target]
# The build stages each target's seeds (its committed fuzz/corpus/<name>/ and the test data
# fuzz/CMakeLists.txt lists for it) into build/fuzz/fuzz/seeds/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# The build lists its targets (some sources are built more than once, one reader each).
while read -r name; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  echo "== $name: ${seconds}s"
  # New inputs go to the scratch directory, so the staged seeds stay as they are.
  "build/fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "$work" "build/fuzz/fuzz/seeds/$name" </dev/null 2>&1 | tail -n 12
  rm -rf "$work"
done <build/fuzz/fuzz/targets
