#!/usr/bin/env bash
# Runs 1,000 connect/disconnect cycles through the emulated USB device and
# checks that descriptors, threads and memory do not grow (CI runs 100).
#   scripts/lifecycle.sh [BUILD_DIR] [CYCLES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cycles=${2:-1000}
test=$build/tests/reliability/lifecycle_test
if [ ! -x "$test" ]; then
	echo "lifecycle.sh: $test not found; build $build first (it needs umockdev)" >&2
	exit 2
fi
QV_LIFECYCLE_CYCLES=$cycles exec "$test"
