#!/usr/bin/env bash
# The README's two commands on a fresh minimal Debian 12: makes a debootstrap
# bookworm chroot (variant minbase), copies the working tree in (the files git
# tracks or would track) and runs `bash scripts/demo.sh` and
# `bash scripts/test.sh` there, first as root, who installs the packages the
# scripts need, then as an ordinary user in a copy of their own.
#
#   scripts/minimal-debian.sh [WORK_DIR]
#
# Needs root and debootstrap (apt-get install debootstrap). WORK_DIR (default a
# new directory under /var/tmp) receives the chroot, and is removed at the end
# unless it was given. QV_DEBIAN_MIRROR sets the mirror (default
# http://deb.debian.org/debian). The chroot gets /proc, /sys and /dev (with
# /dev/pts) of the host. Each step prints its time; the last line is
# "minimal-debian: N passed, N failed"; exits non-zero on a failure. Logs stay
# in WORK_DIR/logs when WORK_DIR is given.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
user=qvuser

[ "$(id -u)" = 0 ] || { echo "minimal-debian: run as root" >&2; exit 2; }
command -v debootstrap >/dev/null ||
	{ echo "minimal-debian: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }
if [ $# -gt 1 ]; then
	echo "usage: scripts/minimal-debian.sh [WORK_DIR]" >&2
	exit 2
fi
if [ $# = 1 ]; then
	work=$(mkdir -p "$1" && cd "$1" && pwd) || exit 2
	keep=1
else
	work=$(mktemp -d /var/tmp/qv-minimal-debian.XXXXXX) || exit 2
	keep=0
fi
root=$work/chroot
logs=$work/logs
mkdir -p "$logs"

unmount_all() {
	if mountpoint -q "$root"; then umount -R "$root"; fi
}
cleanup() {
	unmount_all
	# Nothing of the host may be mounted below the chroot when it is removed.
	if [ "$keep" = 0 ] && ! findmnt -rno TARGET | grep -q "^$root"; then
		rm -rf --one-file-system "$work"
	fi
}
trap cleanup EXIT

passed=0
failed=0
# step NAME COMMAND...: runs a step with its output in logs/NAME.log, prints its
# outcome and time; a failed step shows the end of its log.
step() {
	local name=$1 start=$SECONDS
	shift
	echo "=== $name"
	if "$@" >"$logs/$name.log" 2>&1; then
		passed=$((passed + 1))
		echo "ok:     $name ($((SECONDS - start)) s)"
	else
		failed=$((failed + 1))
		echo "FAILED: $name ($((SECONDS - start)) s)"
		tail -n 40 "$logs/$name.log" | sed 's/^/        /'
	fi
}

make_chroot() {
	unmount_all
	rm -rf --one-file-system "$root"
	debootstrap --variant=minbase bookworm "$root" "$mirror" &&
		cp /etc/resolv.conf "$root/etc/resolv.conf" &&
		mount_host_parts &&
		chroot "$root" useradd --create-home --shell /bin/bash "$user"
}

# The chroot's / is a mount point of its own, as on a machine, so that a test may
# make it private in a mount namespace; /proc is the chroot's, /sys and /dev
# (with /dev/pts and /dev/shm) are the host's.
mount_host_parts() {
	mount --bind "$root" "$root" &&
		mount -t proc proc "$root/proc" &&
		mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" &&
		mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
}

# copy_tree DIR OWNER: the working tree's files into DIR inside the chroot.
copy_tree() {
	local dir=$root$1
	mkdir -p "$dir" &&
		git -C "$top" ls-files -z --cached --others --exclude-standard |
		tar -C "$top" --null -T - -cf - | tar -C "$dir" -xf - &&
		chroot "$root" chown -R "$2:" "$1"
}

# in_chroot USER DIR COMMAND: runs a shell command in DIR inside the chroot as
# USER, with a login's plain environment.
in_chroot() {
	local who=$1 dir=$2 home
	home=$(chroot "$root" getent passwd "$who" | cut -d: -f6)
	chroot --userspec="$who:$who" "$root" /usr/bin/env -i HOME="$home" USER="$who" \
		LOGNAME="$who" PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
		LANG=C.UTF-8 bash -c "cd $dir && $3"
}

step debootstrap make_chroot
if [ "$failed" = 0 ]; then
	for who in root "$user"; do
		dir=/home/$who/libqv
		[ "$who" = root ] && dir=/root/libqv
		step "copy-$who" copy_tree "$dir" "$who"
		step "demo-$who" in_chroot "$who" "$dir" 'bash scripts/demo.sh'
		step "test-$who" in_chroot "$who" "$dir" 'bash scripts/test.sh'
	done
	# What the suite skipped (the VM tests without qemu, for instance).
	for who in root "$user"; do
		sed -nE "s/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*Skipped.*$/  skipped as $who: \1/p" \
			"$logs/test-$who.log"
	done
fi
unmount_all
echo "minimal-debian: $passed passed, $failed failed"
[ "$failed" = 0 ]
