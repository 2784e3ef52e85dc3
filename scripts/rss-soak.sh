#!/usr/bin/env bash
# Streams video through the emulated USB device for a while and samples the
# resident memory (VmRSS) of the program that receives it, a small C program
# through qv.h (bench/rss_probe.c). The growth from the end of the warm-up
# (minute 1, or a tenth of a shorter run) to the end may be at most 1 MiB:
# prints the samples and the verdict, and exits 1 when it is more (or when the
# stream stops, or a frame arrives cut).
#   scripts/rss-soak.sh [--minutes N] [--resolution WxH] [--interval SECONDS]
# Defaults: 10 minutes, 1920x1080 (YUYV frames of 4147200 bytes, each gathered
# from two packets), a sample every 10 s. Environment: QV_BENCH_BUILD (build
# directory, default build-bench, shared with scripts/bench.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"

minutes=10 resolution=1920x1080 interval=10
usage() {
	echo "usage: $0 [--minutes N] [--resolution WxH] [--interval SECONDS]" >&2
	exit 2
}
while [ $# -gt 0 ]; do
	[ $# -ge 2 ] || usage
	case $1 in
	--minutes) minutes=$2 ;;
	--resolution) resolution=$2 ;;
	--interval) interval=$2 ;;
	*) usage ;;
	esac
	shift 2
done
warmup=$(awk -v m="$minutes" 'BEGIN { w = 6 * m; print (w < 60 ? w : 60) }')

need_packages build-essential cmake pkg-config libusb-1.0-0-dev libpng-dev umockdev libumockdev-dev \
	libcpp-httplib-dev libturbojpeg0-dev
build=${QV_BENCH_BUILD:-$top/build-bench}
echo "rss-soak: building in $build" >&2
mkdir -p "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_MAN_PAGES=OFF >"$build/configure.log" 2>&1 ||
	{ cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target rss_probe qv-sim >"$build/build.log" 2>&1 ||
	{ tail -40 "$build/build.log" >&2; exit 1; }

exec "$build/sim/usb/qv-sim" "$build/bench/rss_probe" soak "$resolution" "$minutes" "$interval" "$warmup" 1024
