#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them and the instruction-count driver
# under callgrind, and prints one markdown table of every ratio with its goal.
#   scripts/bench.sh [extra qv_bench arguments...]
# Environment: QV_BENCH_BUILD (build directory, default build-bench),
# QV_BENCH_REPETITIONS (default 5), QV_BENCH_MIN_TIME (seconds per
# repetition, default 0.5), QV_BENCH_PINGS (qvctl ping runs inside one
# qv-sim, default 20), QV_BENCH_PLACEMENT (thread placement: host-module,
# the default, apart or none; see bench/qv_bench.cpp; with host-module and at
# least 3 CPUs the video and round trip figures are measured a second time with
# the endpoint's reader on a CPU of its own, the "apart" rows), QV_BENCH_LOAD
# (N busy processes on the CPUs that qv_bench leaves free, for as long as it
# runs: the figures under load from other processes; default 0), QV_BENCH_VM
# (0 skips the video rows through a real kernel USB stack in the x86_64 VM rig),
# QV_BENCH_VM_REPETITIONS (default 11: a guest's CPU times under TCG swing with
# the host's load, so its median needs more blocks),
# QV_BENCH_VM_ARMHF (0 skips the armhf VM's row, which cross-builds the video
# benchmark in QV_BENCH_ARMHF_BUILD, default build-bench-armhf, and runs
# QV_BENCH_ARMHF_REPETITIONS, default 3, as that VM is slow). The raw
# outputs stay in BUILD/report/. Exits 1 when a figure misses its goal (the
# table's "Missed:" line). The header names the machine and the CPUs of the
# affinity mask: `taskset -c 0,1 scripts/bench.sh` runs on two.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"
need_packages build-essential cmake pkg-config libusb-1.0-0-dev libpng-dev libbenchmark-dev valgrind python3 \
	umockdev libumockdev-dev python3-numpy libcpp-httplib-dev libturbojpeg0-dev
[ "${QV_BENCH_VM:-1}" = 0 ] || need_vm_packages
if [ "${QV_BENCH_VM_ARMHF:-1}" != 0 ]; then
	need_vm_packages
	need_armhf_packages
	need_packages libbenchmark-dev:armhf
fi

build=${QV_BENCH_BUILD:-$top/build-bench}
build_armhf=${QV_BENCH_ARMHF_BUILD:-$top/build-bench-armhf}
reps=${QV_BENCH_REPETITIONS:-5}
min_time=${QV_BENCH_MIN_TIME:-0.5}
pings=${QV_BENCH_PINGS:-20}
out=$build/report

echo "bench: building in $build" >&2
mkdir -p "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_MAN_PAGES=OFF >"$build/configure.log" 2>&1 ||
	{ cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target qv_bench qv_bench_callgrind usb_video_bench qv-gadget qv-sim qvctl \
	python_baseline rss_probe \
	>"$build/build.log" 2>&1 ||
	{ tail -40 "$build/build.log" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/callgrind"

# The CPUs of the affinity mask, lowest first. qv_bench's threads take the
# highest ones (see Placement in bench/qv_bench.cpp): three with the reader
# apart, so the load goes on the others.
read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
load_pids=()
stop_load() {
	[ ${#load_pids[@]} = 0 ] || kill "${load_pids[@]}" 2>/dev/null || true
	load_pids=()
}
trap stop_load EXIT
load_text="none added"
load=${QV_BENCH_LOAD:-0}
if [ "$load" -gt 0 ]; then
	free=("${cpus[@]:0:$((${#cpus[@]} > 3 ? ${#cpus[@]} - 3 : 0))}")
	if [ ${#free[@]} = 0 ]; then
		echo "bench: QV_BENCH_LOAD ignored: no CPU beside qv_bench's three" >&2
		load_text="none (no CPU beside qv_bench's three)"
	else
		used=()
		for ((i = 0; i < load; i++)); do
			cpu=${free[i % ${#free[@]}]}
			taskset -c "$cpu" sh -c 'while :; do :; done' &
			load_pids+=($!)
			used+=("$cpu")
		done
		load_text="$load busy processes on CPUs $(PYTHONDONTWRITEBYTECODE=1 python3 -c 'import sys; sys.path.insert(0, sys.argv[1])
from report import cpu_list; print(cpu_list(set(map(int, sys.argv[2:]))))' "$top/bench" "${used[@]}")"
	fi
fi

# The library prints its own progress lines on standard output; the figures
# go to the JSON file.
run_qv_bench() { # name, then qv_bench arguments
	local name=$1
	shift
	"$build/bench/qv_bench" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
		--benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
		--benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
		"$@" >"$out/$name.log" 2>&1 || { tail -20 "$out/$name.log" >&2; exit 1; }
}
echo "bench: running qv_bench ($reps repetitions, interleaved; load: $load_text)" >&2
run_qv_bench bench "$@"
apart=()
if [ "${QV_BENCH_PLACEMENT:-host-module}" = host-module ] && [ ${#cpus[@]} -ge 3 ]; then
	echo "bench: video and round trip again, the endpoint's reader on a CPU of its own" >&2
	QV_BENCH_PLACEMENT=apart run_qv_bench bench-apart \
		--benchmark_filter='^BM_(video_frames|roundtrip)/' "$@"
	apart=(--apart "$out/bench-apart.json")
fi
stop_load

echo "bench: counting instructions under callgrind" >&2
valgrind --tool=callgrind --separate-threads=yes --compress-strings=no \
	--callgrind-out-file="$out/callgrind/cg.out" "$build/bench/qv_bench_callgrind" \
	>"$out/callgrind.log" 2>&1 || { tail -20 "$out/callgrind.log" >&2; exit 1; }

# Whole qvctl commands, connect to disconnect, against the emulated device:
# each run's wall time after a marker, beside what qvctl prints (the module's
# answer time among it).
echo "bench: $pings qvctl ping runs inside one qv-sim" >&2
"$build/sim/usb/qv-sim" -- sh -c 'for i in $(seq "$1"); do
		s=$(date +%s%N); "$0" ping || exit 1; e=$(date +%s%N)
		echo "=== wall_ns $((e - s))"
	done' "$build/tools/qvctl/qvctl" "$pings" >"$out/ping.log" 2>&1 ||
	{ tail -20 "$out/ping.log" >&2; exit 1; }

# The Python package (Debian's interpreter, numpy) against the C interface,
# in alternating blocks inside one qv-sim.
echo "bench: the Python package against the C interface inside one qv-sim" >&2
QV_LIBRARY="$build/sdk/libqv.so.1" PYTHONPATH="$top/python" PYTHONDONTWRITEBYTECODE=1 \
	"$build/sim/usb/qv-sim" /usr/bin/python3 "$top/bench/python_bench.py" \
	"$build/bench/python_baseline" "$reps" >"$out/python.log" 2>&1 ||
	{ tail -20 "$out/python.log" >&2; exit 1; }

# qvctl serve's picture stream, counted by an HTTP client.
echo "bench: qvctl serve's MJPEG stream inside one qv-sim" >&2
PYTHONDONTWRITEBYTECODE=1 "$build/sim/usb/qv-sim" -- python3 "$top/bench/serve_bench.py" \
	"$build/tools/qvctl/qvctl" 10 "$out/serve.json" >"$out/serve.log" 2>&1 ||
	{ tail -20 "$out/serve.log" >&2; exit 1; }

# The resident memory of a C program through qv.h: before qv_init, connected
# and idle, and streaming 1920 x 1080 (frames gathered from two packets).
echo "bench: resident memory, idle and streaming 1920 x 1080, inside one qv-sim" >&2
"$build/sim/usb/qv-sim" "$build/bench/rss_probe" figures 1920x1080 5 >"$out/rss.log" 2>&1 ||
	{ tail -20 "$out/rss.log" >&2; exit 1; }

# vm_video ARCH BUILD REPETITIONS: the video benchmark in the VM rig of ARCH,
# its JSON in $out/vm-ARCH.json. The stand-in streams unpaced; the figures
# come back after a marker, apart from what the library prints.
vm_video() {
	local arch=$1 b=$2 n=$3
	"$top/scripts/vm-usb.sh" --arch "$arch" --build "$b" --timeout 900 \
		--file "$b/bench/usb_video_bench" -- qv-gadget --fps=1000 -- sh -c \
		"$b/bench/usb_video_bench --benchmark_repetitions=$n \
		--benchmark_out=/tmp/usb_video.json >/dev/null 2>&1 && echo '=== json' &&
		cat /tmp/usb_video.json" >"$out/vm-$arch.log" 2>&1 ||
		{ tail -20 "$out/vm-$arch.log" >&2; exit 1; }
	sed -n '/^=== json$/,$p' "$out/vm-$arch.log" | tail -n +2 >"$out/vm-$arch.json"
}

vm=()
if [ "${QV_BENCH_VM:-1}" != 0 ]; then
	echo "bench: video through the x86_64 VM rig" >&2
	vm_video x86_64 "$build" "${QV_BENCH_VM_REPETITIONS:-11}"
	vm+=(--vm "$out/vm-x86_64.json" --vm-name "x86_64 VM, qemu TCG, Debian 12 kernel")
fi
if [ "${QV_BENCH_VM_ARMHF:-1}" != 0 ]; then
	echo "bench: building the video benchmark for armhf in $build_armhf" >&2
	mkdir -p "$build_armhf"
	cmake -S "$top" -B "$build_armhf" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
		-DQV_MAN_PAGES=OFF -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
		>"$build_armhf/configure.log" 2>&1 || { cat "$build_armhf/configure.log" >&2; exit 1; }
	cmake --build "$build_armhf" -j"$(nproc)" --target usb_video_bench qv-gadget \
		>"$build_armhf/build.log" 2>&1 || { tail -40 "$build_armhf/build.log" >&2; exit 1; }
	echo "bench: video through the armhf VM rig" >&2
	vm_video armhf "$build_armhf" "${QV_BENCH_ARMHF_REPETITIONS:-3}"
	vm+=(--vm-armhf "$out/vm-armhf.json" --vm-armhf-name "armhf VM, qemu TCG, Debian 12 kernel")
fi

python3 "$top/bench/report.py" --bench "$out/bench.json" "${apart[@]}" --load "$load_text" \
	--callgrind "$out/callgrind" \
	--ping "$out/ping.log" --python "$out/python.log" --serve "$out/serve.json" --rss "$out/rss.log" "${vm[@]}" |
	tee "$out/report.md"
