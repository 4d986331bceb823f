#!/usr/bin/env bash
# Installs the Debian packages a job needs. Safe to run again: packages already present are
# left alone.
#   scripts/setup.sh main   what building and running sitesctl needs (the main job)
#   scripts/setup.sh        everything: also testing, benchmarking, fuzzing, the Python
#                           package, the man page and the checks CI runs
set -euo pipefail

main_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsqlite3-dev libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev
  libhiredis-dev
)
test_packages=(
  clang clang-format clang-tidy libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-ruamel.yaml python3-yaml openssl minisign
  redis-server
  python3-dev python3-pybind11 pybind11-dev python3-pytest python3-venv python3-setuptools
  python3-wheel python3-build mypy
  help2man
)

case ${1:-all} in
  main) packages=("${main_packages[@]}") ;;
  all) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [main|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
