#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS
#
# Configures fuzz/ into BUILD_DIR, builds it, and runs every target for
# SECONDS/2 seconds on a copy of its seed corpus (the repository is not
# written). Exits non-zero when a target reports a crash, a leak, a time-out
# or running out of memory, or does not end on its own. Inputs that failed
# are kept in BUILD_DIR/artifacts/<target>/. The last line of each target's
# part says how it went.
set -uo pipefail

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
	echo "usage: $0 BUILD_DIR SECONDS" >&2
	exit 2
fi
build=$1
total=$2
top=$(cd "$(dirname "$0")/.." && pwd)
targets=(fuzz_reader fuzz_device)

per=$((total / ${#targets[@]}))
[ "$per" -ge 1 ] || per=1

cmake -S "$top/fuzz" -B "$build" -DQV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || {
	echo "fuzz: configure failed"
	exit 1
}
cmake --build "$build" -j"$(nproc)" >/dev/null || {
	# Show the errors: the quiet build hid them.
	cmake --build "$build" -j1
	echo "fuzz: build failed"
	exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

for t in "${targets[@]}"; do
	echo "=== $t: ${per}s"
	mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
	cp -R "$top/fuzz/corpus/$t/." "$work/$t/corpus/"
	log="$work/$t/log"
	# libFuzzer stops itself after max_total_time; the outer limit only
	# catches a process that cannot end. stdout (the library's progress
	# lines) is closed; libFuzzer reports on stderr.
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		timeout -k 10 $((per + 120)) "$build/$t" \
		-max_total_time="$per" -timeout=25 -rss_limit_mb=2048 \
		-close_fd_mask=1 -print_final_stats=1 \
		-artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$log" 2>&1
	rc=$?
	grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|Done [0-9]+ runs|stat::|==[0-9]+==|SUMMARY|fuzz_(reader|device):|.*ERROR)' "$log" | tail -n 20
	runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
	rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
	corpus=$(find "$work/$t/corpus" -type f | wc -l)
	if [ "$rc" -eq 0 ] && [ -n "$runs" ]; then
		echo "fuzz $t: ok, ${runs} runs in ${per}s, ${rate} exec/s, corpus ${corpus} inputs"
		continue
	fi
	status=1
	kept=$build/artifacts/$t
	mkdir -p "$kept"
	cp "$work/$t/artifacts/"* "$kept/" 2>/dev/null
	cp "$log" "$kept/log"
	echo "--- $t: last lines of the log"
	tail -n 60 "$log"
	kind=crash
	grep -q 'ERROR: LeakSanitizer' "$log" && kind=leak
	grep -q 'ERROR: libFuzzer: timeout' "$log" && kind=timeout
	grep -q 'out-of-memory' "$log" && kind=out-of-memory
	[ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && kind="no end (killed after $((per + 120))s)"
	echo "fuzz $t: FAILED ($kind, exit $rc), inputs and log in $kept"
done
exit "$status"
