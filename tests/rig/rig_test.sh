#!/usr/bin/env bash
# The rig's own contract, seen from outside: output and exit status come back,
# faults exit with their codes and name their step.
#   rig_test.sh RIG ARCH BUILD_DIR
set -uo pipefail
rig=$1
arch=$2
build=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0

# RIG_PATH, when set, is the rig's PATH.
vm() {
	PATH=${RIG_PATH:-$PATH} "$rig" --arch "$arch" --build "$build" "$@" >"$out/stdout" 2>"$out/stderr"
}

# expect WHAT STATUS STDERR_PATTERN -- RIG ARGS...
# Where the rig itself skips (no qemu here), so does this test.
expect() {
	local what=$1 want=$2 pattern=$3
	shift 4
	vm "$@"
	local got=$?
	if [ "$got" = 77 ] && [ "$want" != 77 ]; then
		echo "skipped: $(cat "$out/stderr")"
		exit 77
	fi
	if [ "$got" != "$want" ] || ! grep -qE "$pattern" "$out/stderr"; then
		echo "not ok: $what: exit $got (want $want), stderr:" >&2
		sed 's/^/  /' "$out/stderr" >&2
		failed=1
		return 1
	fi
	echo "ok: $what"
}

# stdout and stderr come back intact and apart, large ones too, with the status.
big='seq 1 100000; printf "no newline at the end"'
if expect "status and output come back" 3 '^to stderr$' -- \
	sh -c "$big; echo 'to stderr' >&2; exit 3"; then
	cmp -s "$out/stdout" <(sh -c "$big") ||
		{ echo "not ok: stdout differs from the command's" >&2; failed=1; }
fi

expect "a missing command" 127 '^vm-usb: command: no-such-command: not found' -- no-such-command
expect "a missing path" 127 '^vm-usb: command: /no/such/program: not found' -- /no/such/program
expect "a command past its limit" 124 '^vm-usb: run: sleep ran past its limit of 2 s$' -- \
	--timeout 2 -- sleep 600
QV_VM_BOOT_TIMEOUT=1 expect "a boot past its limit" 125 '^vm-usb: boot: /init not reached within 1 s' \
	-- true

# Without qemu or busybox on PATH: a skip outside CI, a failure in CI. The rig
# looks for its tools before it uses any other program.
mkdir "$out/bin" "$out/bash-only"
ln -s "$(command -v bash)" "$(command -v busybox)" "$out/bin/"
ln -s "$(command -v bash)" "$out/bash-only/"
RIG_PATH=$out/bin CI='' expect "qemu missing outside CI" 77 '^vm-usb: qemu: qemu-system-.* is missing' -- true
RIG_PATH=$out/bin CI=true expect "qemu missing in CI" 125 '^vm-usb: qemu: qemu-system-.* is missing' -- true
RIG_PATH=$out/bash-only CI='' expect "busybox missing outside CI" 77 '^vm-usb: busybox: busybox is missing' -- true
RIG_PATH=$out/bash-only CI=true expect "busybox missing in CI" 125 '^vm-usb: busybox: busybox is missing' -- true
exit $failed
