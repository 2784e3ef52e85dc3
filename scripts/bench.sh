#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them and the instruction-count driver
# under callgrind, and prints one markdown table of every ratio with its goal.
#   scripts/bench.sh [extra qv_bench arguments...]
# Environment: QV_BENCH_BUILD (build directory, default build-bench),
# QV_BENCH_REPETITIONS (default 5), QV_BENCH_MIN_TIME (seconds per
# repetition, default 0.5), QV_BENCH_PLACEMENT (thread placement: host-module,
# the default, apart or none; see bench/qv_bench.cpp). The raw outputs stay in
# BUILD/report/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"
need_packages build-essential cmake pkg-config libusb-1.0-0-dev libpng-dev libbenchmark-dev valgrind python3

build=${QV_BENCH_BUILD:-$top/build-bench}
reps=${QV_BENCH_REPETITIONS:-5}
min_time=${QV_BENCH_MIN_TIME:-0.5}
out=$build/report

echo "bench: building in $build" >&2
mkdir -p "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >"$build/configure.log" 2>&1 ||
	{ cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target qv_bench qv_bench_callgrind >"$build/build.log" 2>&1 ||
	{ tail -40 "$build/build.log" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/callgrind"

# The library prints its own progress lines on standard output; the figures
# go to the JSON file.
echo "bench: running qv_bench ($reps repetitions, interleaved)" >&2
"$build/bench/qv_bench" --benchmark_out="$out/bench.json" --benchmark_out_format=json \
	--benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
	--benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
	"$@" >"$out/bench.log" 2>&1 || { tail -20 "$out/bench.log" >&2; exit 1; }

echo "bench: counting instructions under callgrind" >&2
valgrind --tool=callgrind --separate-threads=yes --compress-strings=no \
	--callgrind-out-file="$out/callgrind/cg.out" "$build/bench/qv_bench_callgrind" \
	>"$out/callgrind.log" 2>&1 || { tail -20 "$out/callgrind.log" >&2; exit 1; }

python3 "$top/bench/report.py" --bench "$out/bench.json" --callgrind "$out/callgrind" |
	tee "$out/report.md"
