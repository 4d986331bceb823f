#!/usr/bin/env bash
# The main job on the embedded defaults: installs only what building the tool needs, builds
# it (the tool preset: no tests, benchmarks or Python package), and runs `sitesctl demo` in a
# scratch home, where the demo sets up its sample site definitions, key and site store. It shows the merged indexers, then a run of checks in which
# some visits are allowed and some refused, then two processes that share one site's
# limits through the embedded sqlite state store, one process's report of the site's 429
# refusing the other's check at once, and last a copy of the catalogue replaced and reloaded
# under a running helper, one site keeping its limiter state.
#
#   scripts/demo.sh [BUILD_DIR]
#
# BUILD_DIR: a build tree of this source that has the tool (CI passes the release tree it
# has already built); without it, the tool preset is built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh main
build=${1:-}
if [[ -z "$build" ]]; then
  build=build/tool
  cmake --preset tool >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target sitesctl >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
env -u CONFIG_DIR -u INNER_CONFIG_PATH -u SITE_DEFINITION_KEY -u SITE_DEFINITION_KEY_FILE \
  -u SITES_CONFIG_FILE HOME="$scratch" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" "$build/sitesctl/sitesctl" demo
