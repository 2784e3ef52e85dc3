#!/usr/bin/env bash
# The main job without hardware: builds everything, then runs qvctl unchanged
# against the emulated camera module (real libqv, real libusb, the module
# stand-in behind an emulated USB device, through the qv-sim launcher):
# info, one frame as frame.png, a firmware upload with progress, and a video
# stream for a few seconds.
#
#   scripts/demo.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build-demo in the repository. frame.png is written
# to the current directory. As root the script installs the Debian packages
# it needs; otherwise it names them. QV_DEMO_SECONDS sets the stream's length
# (default 3).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"

# What building the library, qvctl (with serve) and the launcher needs.
demo_packages=(build-essential cmake pkg-config libusb-1.0-0-dev umockdev libumockdev-dev
	libpng-dev libcpp-httplib-dev libturbojpeg0-dev)
need_packages "${demo_packages[@]}"

build=${1:-$top/build-demo}
out=$PWD
seconds=${QV_DEMO_SECONDS:-3}

if [ -t 1 ]; then
	step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
	step() { printf '\n== %s\n' "$*"; }
fi

step "Building into $build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_MAN_PAGES=OFF \
	-DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

sim=$build/sim/usb/qv-sim
qvctl=$build/tools/qvctl/qvctl
if [ ! -x "$sim" ]; then
	echo "demo: $sim was not built (is libumockdev-dev installed?)" >&2
	exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step "qvctl info"
"$sim" "$qvctl" info

step "qvctl frame --out frame.png"
(cd "$out" && "$sim" "$qvctl" frame --out frame.png)

step "qvctl upload firmware (a generated 8 MiB image)"
head -c $((8 << 20)) /dev/urandom >"$tmp/firmware.bin"
"$sim" "$qvctl" upload firmware "$tmp/firmware.bin" --progress

step "qvctl stream --seconds $seconds"
"$sim" "$qvctl" stream --seconds "$seconds"

step "Done"
echo "The test pattern is in $out/frame.png: eight colour bars."
echo "Run any command the same way: $sim $qvctl --help"
