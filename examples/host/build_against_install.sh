#!/usr/bin/env bash
# Installs the project into a temporary prefix, builds examples/host against the installed
# package (through find_package and through pkg-config), and runs both builds on a fresh
# sample setup. Fails if the install is incomplete or broken.
#
#   examples/host/build_against_install.sh [BUILD_DIR]
#
# BUILD_DIR: an already built tree to install from (not a sanitizer build: a host would need
# the same sanitizer flags to link it). Without it, a release tree is configured and built
# in the temporary directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build=${1:-}
if [[ -z "$build" ]]; then
  build=$work/build
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITES_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== find_package(siteshelper)"
cmake -S "$root/examples/host" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host" >/dev/null

echo "== pkg-config siteshelper"
pc_dir=$(dirname "$(find "$prefix" -name siteshelper.pc -print -quit)")
# shellcheck disable=SC2046  # the flags are meant to split into words
g++ -std=c++20 -o "$work/host_pc" "$root/examples/host/main.cpp" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs siteshelper)

# A private account: the installed sitesctl makes the sample setup there on first use.
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
unset CONFIG_DIR INNER_CONFIG_PATH SITE_DEFINITION_KEY SITE_DEFINITION_KEY_FILE SITES_CONFIG_FILE
"$prefix/bin/sitesctl" indexers >/dev/null

for host in "$work/host/sites_host" "$work/host_pc"; do
  echo "== $(basename "$host")"
  output=$("$host" books.example.org)
  echo "$output"
  grep -q "Example Books" <<<"$output"
  grep -q "check books.example.org: allowed" <<<"$output"
done
echo "install OK"
