#!/usr/bin/env bash
# The suite for anyone on a shared machine: clones the repository twice, runs
# `scripts/test.sh` in the first clone as root, then at the same time once more
# as root in the first clone and as an ordinary user in the second. Tests that
# write fixed names into the shared temporary directory, or into anything
# else two runs share, fail here: the user meets root's files, and the two
# runs meet each other's.
#
#   scripts/two-clones.sh [USER]
#
# Needs root. USER (default qvtest) is made with useradd when missing. The
# clones are of the committed HEAD, under a new directory in /var/tmp, removed
# at the end. QV_CTEST_ARGS is passed on to scripts/test.sh (e.g. "-LE vm").
# Each run prints its time; the last line is "two-clones: N passed, N failed".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
user=${1:-qvtest}

[ "$(id -u)" = 0 ] || { echo "two-clones: run as root" >&2; exit 2; }
if [ $# -gt 1 ]; then
	echo "usage: scripts/two-clones.sh [USER]" >&2
	exit 2
fi
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user" || exit 1

work=$(mktemp -d /var/tmp/qv-two-clones.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
git clone -q "$top" "$work/root" && git clone -q "$top" "$work/user" &&
	chown -R "$user:" "$work/user" || exit 1

passed=0
failed=0
# suite NAME USER CLONE: scripts/test.sh in the clone as the user, its output in
# the clone's NAME.log; prints the outcome and the time.
suite() {
	local name=$1 who=$2 clone=$3 start=$SECONDS log=$work/$1.log
	if runuser -u "$who" -- env QV_CTEST_ARGS="${QV_CTEST_ARGS:-}" \
		bash "$clone/scripts/test.sh" "$clone/build" >"$log" 2>&1; then
		echo "ok:     $name ($((SECONDS - start)) s): $(grep -E 'tests passed' "$log")"
	else
		echo "FAILED: $name ($((SECONDS - start)) s)"
		grep -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|tests passed' "$log" | sed 's/^/        /'
		return 1
	fi
}
count() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }

echo "=== root, first clone"
count suite root-first root "$work/root"

echo "=== root in the first clone and $user in the second, at the same time"
suite root-again root "$work/root" >"$work/root-again.out" &
root_run=$!
count suite "$user" "$user" "$work/user"
count wait "$root_run"
cat "$work/root-again.out"

echo "two-clones: $passed passed, $failed failed"
[ "$failed" = 0 ]
