#!/bin/sh
# Runs the README's launcher examples as written, from a fresh directory in
# which build/ and build-demo/ are the build tree: every line of a sh block
# that runs sim/usb/qv-sim. A plain line must exit 0; a line shown with a
# "$ " prompt must print exactly the lines shown after it (standard output
# and standard error together), whatever its exit status. The lines run in
# order in one directory, so a later one may use a file an earlier one wrote.
#
#   sh readme_examples.sh README BUILD_DIR
set -u
readme=${1:?usage: readme_examples.sh README BUILD_DIR}
build=${2:?usage: readme_examples.sh README BUILD_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvctl-readme.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
tag=readme_examples
. "$(dirname "$0")/checks.sh"

build=$(cd "$build" && pwd) || exit 1
mkdir "$work/run" "$work/examples"
ln -s "$build" "$work/run/build"
ln -s "$build" "$work/run/build-demo"

# Each example into examples/N.cmd, with what a prompted one prints in
# examples/N.shown.
awk -v dir="$work/examples" '
	function flush() { if (shown != "") close(shown); shown = "" }
	/^[ \t]*```sh[ \t]*$/ { in_sh = 1; next }
	/^[ \t]*```/ { flush(); in_sh = 0; next }
	!in_sh { next }
	{ line = $0; sub(/^[ \t]+/, "", line) }
	line ~ /sim\/usb\/qv-sim/ {
		flush()
		n++
		prompted = sub(/^\$ /, "", line)
		cmd = sprintf("%s/%03d.cmd", dir, n)
		print line > cmd
		close(cmd)
		if (prompted) {
			shown = sprintf("%s/%03d.shown", dir, n)
			printf "" > shown
		}
		next
	}
	/^[ \t]*\$ / { flush(); next }
	shown != "" { print line > shown }
	END { flush() }
' "$readme"

count=0
for cmd in "$work"/examples/*.cmd; do
	[ -e "$cmd" ] || break
	count=$((count + 1))
	example=$(cat "$cmd")
	shown=${cmd%.cmd}.shown
	(cd "$work/run" && sh -c "$example") >"$work/output" 2>&1
	status=$?
	if [ -e "$shown" ]; then
		if ! cmp -s "$shown" "$work/output"; then
			fail "$example: prints other lines than the README shows (- shown, + printed):"
			diff "$shown" "$work/output"
		fi
	elif [ "$status" -ne 0 ]; then
		fail "$example: exit status $status: $(cat "$work/output")"
	fi
done
[ "$count" -ge 5 ] || fail "only $count launcher examples found in $readme"
echo "$tag: $count examples run"
finish "the README's launcher examples"
