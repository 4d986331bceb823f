#!/usr/bin/env bash
# The main job on the embedded defaults: installs what is needed, builds the tool, and runs
# it on the sample trace.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target sitesctl >/dev/null
build/release/sitesctl/sitesctl simulate --limit-interval 60 --limit-count 3 --limit-seconds 10 \
  < sitesctl/samples/trace.txt
