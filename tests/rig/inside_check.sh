#!/bin/sh
# Runs inside the VM: the kernel USB stack the gadget needs is up, and a build-tree
# program runs with its libraries. Names every check that fails.
failed=0
check() { # check WHAT COMMAND...
	what=$1
	shift
	if ! "$@" >/dev/null 2>&1; then
		echo "not ok: $what" >&2
		failed=1
	fi
}
# shellcheck disable=SC2317 # called through check
mounted() { # mounted TYPE DIR
	grep -q "^[^ ]* $2 $1 " /proc/mounts
}

for m in usbcore udc_core dummy_hcd configfs libcomposite usb_f_fs; do
	check "module $m is loaded" test -d /sys/module/$m
done
check "a UDC exists" test -e /sys/class/udc/dummy_udc.0
check "the host controller has a root hub" test -e /sys/bus/usb/devices/usb1
check "configfs is mounted on /sys/kernel/config" mounted configfs /sys/kernel/config
check "the gadget directory exists" test -d /sys/kernel/config/usb_gadget
check "devtmpfs is mounted on /dev" mounted devtmpfs /dev
check "the root hub's device node exists" test -c /dev/bus/usb/001/001
check "/tmp is writable" sh -c 'f=$(mktemp /tmp/vm-usb-check.XXXXXX) && rm "$f"'
check "/tmp is sticky" test -k /tmp
check "QV_VM is 1" test "$QV_VM" = 1
check "runs as root" test "$(id -u)" = 0
check "a program of the build tree is on PATH and runs" qvctl --help
exit $failed
