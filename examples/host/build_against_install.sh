#!/usr/bin/env bash
# Installs the project into a temporary prefix, builds examples/host against the installed
# package (through find_package and through pkg-config) with only <siteshelper/...>
# includes, and runs both builds on a fresh sample setup; then the same for a shared-library
# build. The host has an app/ tree of its own (examples/host/app/: its own app::Error and
# app::db::Site, under the include guards the library's headers once had). Fails if the
# install is incomplete or broken, installs private headers, has an installed header that a
# host's own app/ tree could shadow, or (shared) exports more than the public API.
#
#   examples/host/build_against_install.sh [BUILD_DIR]
#
# BUILD_DIR: an already built static tree to install from (not a sanitizer build: a host
# would need the same sanitizer flags to link it). Without it, a release tree is configured
# and built in the temporary directory. The shared build is always made there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A host tree of its own with an app/ directory that would break the build if any installed
# header pulled a header by an "app/..." path.
shadow=$work/shadow
for header in app/helper/sites/sites_helper.h app/utils/value/value.h app/core/config.h \
  app/db/models/site.h app/helper/sites/status.h app/version.h; do
  mkdir -p "$shadow/$(dirname "$header")"
  echo "#error the host's own $header was included" >"$shadow/$header"
done

# The shared library exports the public API only (SITESHELPER_EXPORT): nothing of an
# anonymous namespace, a pimpl or an *::internal namespace, and no name of the private
# classes behind the helper.
check_exports() {
  local library
  library=$(find "$1" -name 'libsiteshelper.so.*.*.*' -print -quit)
  local exported
  exported=$(nm -DC --defined-only "$library")
  echo "== shared: $(wc -l <<<"$exported") symbols exported"
  local private='anonymous namespace|::Impl\b|::internal::|RateGuard|DeferredDefinitions|SiteCatalogue::Stream|Redis|Sqlite|MemoryRateStore|StringUtils'
  if grep -E "$private" <<<"$exported" >&2; then
    echo "the shared library exports private symbols (above)" >&2
    return 1
  fi
}

# Installs `build` into `prefix`, builds the host both ways against it and runs both.
check_install() {
  local build=$1 prefix=$2 kind=$3
  cmake --install "$build" --prefix "$prefix" >/dev/null
  if grep -rn '#include "' "$prefix/include/siteshelper" >/dev/null; then
    echo "installed headers include by quoted paths:" >&2
    grep -rn '#include "' "$prefix/include/siteshelper" >&2
    return 1
  fi
  if find "$prefix/include" -name '*_internal.h' | grep -q .; then
    echo "private headers were installed" >&2
    return 1
  fi

  echo "== $kind: find_package(siteshelper)"
  cmake -S "$root/examples/host" -B "$work/host-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-I$shadow" >/dev/null
  cmake --build "$work/host-$kind" >/dev/null

  echo "== $kind: pkg-config siteshelper"
  local pc_dir
  pc_dir=$(dirname "$(find "$prefix" -name siteshelper.pc -print -quit)")
  # shellcheck disable=SC2046  # the flags are meant to split into words
  g++ -std=c++20 -I"$shadow" -I"$root/examples/host" -o "$work/host_pc-$kind" \
    "$root/examples/host/main.cpp" \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs siteshelper) \
    -Wl,-rpath,"$prefix/lib"

  # A private account with the sample setup, made by the installed sitesctl.
  local home=$work/home-$kind
  (
    export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
    unset CONFIG_DIR INNER_CONFIG_PATH SITE_DEFINITION_KEY SITE_DEFINITION_KEY_FILE SITES_CONFIG_FILE
    "$prefix/bin/sitesctl" init --samples >/dev/null
    for host in "$work/host-$kind/sites_host" "$work/host_pc-$kind"; do
      echo "== $kind: $(basename "$host")"
      output=$("$host" books.example.org)
      echo "$output"
      grep -q "Example Books" <<<"$output"
      grep -q "check books.example.org: allowed" <<<"$output"
    done
  )
  if [[ $kind == shared ]]; then
    ldd "$work/host-$kind/sites_host" | grep -q "libsiteshelper.so" ||
      { echo "the shared host does not link libsiteshelper.so" >&2; return 1; }
    check_exports "$prefix"
  fi
}

build=${1:-}
if [[ -z "$build" ]]; then
  build=$work/build
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITES_BUILD_TESTS=OFF \
    -DSITES_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
check_install "$build" "$work/prefix-static" static

# The same sources as a shared library.
shared=$work/build-shared
cmake -S "$root" -B "$shared" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DSITES_BUILD_TESTS=OFF -DSITES_BUILD_PYTHON=OFF >/dev/null
cmake --build "$shared" -j "$(nproc)" >/dev/null
check_install "$shared" "$work/prefix-shared" shared
echo "install OK (static and shared)"
