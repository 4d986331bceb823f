#!/usr/bin/env bash
# Installs the Python package the way a user does, offline, from this tree into a fresh venv
# that sees Debian's packages, then runs the package's tests against the installed copy.
#   python3 -m venv --system-site-packages v && v/bin/pip install --no-build-isolation .
#
#   python/install_check.sh [BUILD_DIR]
#
# BUILD_DIR: an optimised build tree of this source that already has the extension (the
# release preset's); the package is installed from it instead of compiling the library again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [[ -n "${1:-}" ]]; then
  SITES_CMAKE_BUILD_DIR=$(cd "$1" && pwd)
  export SITES_CMAKE_BUILD_DIR
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$work/v"
"$work/v/bin/pip" install --no-build-isolation --no-index --quiet "$root"
cd "$work"
installed=$("$work/v/bin/python" -c 'import siteshelper; print(siteshelper.__file__)')
case "$installed" in
  "$work"/v/*) echo "siteshelper installed at $installed" ;;
  *) echo "siteshelper imported from $installed, not from the venv" >&2; exit 1 ;;
esac
"$work/v/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
