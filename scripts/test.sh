#!/usr/bin/env bash
# Installs what is missing (as root), configures, builds and runs every test.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"
need_packages "${QV_PACKAGES[@]}"

build=${1:-$top/build}
shift || true
jobs=$(nproc)
cmake -S "$top" -B "$build" -DQV_WERROR=ON "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 300 ${QV_CTEST_ARGS:-}
