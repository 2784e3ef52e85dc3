#!/usr/bin/env bash
# Runs the unit suites (protocol, device API, stand-in) under valgrind's
# memcheck, and 300 connect-ping-disconnect cycles of an application through
# the emulated USB device. Any error or definite leak fails.
#   scripts/memcheck.sh [BUILD_DIR]   (a native build; built if needed)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DQV_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target protocol_test api_test sim_module_test \
	qv-sim usb_link_client

logs=$(mktemp -d)
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
	--errors-for-leak-kinds=definite --show-leak-kinds=definite
	--suppressions="$top/tests/valgrind/emulated_usb.supp")
pids=()
for t in tests/protocol/protocol_test tests/api/api_test tests/sim/sim_module_test; do
	name=$(basename "$t")
	"${memcheck[@]}" --log-file="$logs/$name.valgrind" "$build/$t" --gtest_brief=1 \
		>"$logs/$name.out" 2>&1 &
	pids+=("$!:$name")
done
name=usb_cycles
"$build/sim/usb/qv-sim" "${memcheck[@]}" --log-file="$logs/$name.valgrind" \
	"$build/tests/usb/usb_link_client" cycles 300 >"$logs/$name.out" 2>&1 &
pids+=("$!:$name")
status=0
for entry in "${pids[@]}"; do
	pid=${entry%%:*}
	name=${entry#*:}
	if wait "$pid"; then
		echo "memcheck $name: clean"
	else
		status=1
		echo "memcheck $name: FAILED"
		tail -n 40 "$logs/$name.out"
		grep -A20 -E 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|Invalid|uninitialised' \
			"$logs/$name.valgrind" | head -n 80 || true
	fi
done
exit "$status"
