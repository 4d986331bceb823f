#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset) and runs each on its seed corpus for a short
# time, as many at once as there are cores (each target gets the whole of its time on a core
# of its own). Usage: [JOBS=n] scripts/fuzz.sh [seconds-per-target]
# The build stages each target's seeds (its committed fuzz/corpus/<name>/ and the test data
# fuzz/CMakeLists.txt lists for it) into build/fuzz/fuzz/seeds/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target sites_fuzzers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target; its report goes to $work/<name>.log, its exit status to <name>.status.
run_target() {
  local name=$1
  mkdir "$work/$name"
  # New inputs go to the scratch directory, so the staged seeds stay as they are.
  local status=0
  "build/fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "$work/$name" "build/fuzz/fuzz/seeds/$name" </dev/null \
    >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}

# The build lists its targets (some sources are built more than once, one reader each).
mapfile -t names < <(grep -v '^$' build/fuzz/fuzz/targets)
running=0
for name in "${names[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${names[@]}"; do
  status=$(cat "$work/$name.status")
  echo "== $name: ${seconds}s, exit $status"
  if [[ $status -eq 0 ]]; then
    tail -n 12 "$work/$name.log"
  else
    # A finding: the whole report, with the input that made it.
    cat "$work/$name.log"
    failed=1
  fi
done
exit "$failed"
