#!/usr/bin/env bash
# Runs a command inside a virtual machine with a real kernel USB stack: Debian 12's
# kernel under qemu (TCG), dummy_hcd as host and device controller in one, configfs,
# libcomposite and FunctionFS loaded, the command and everything it needs in the
# initramfs at the same absolute paths as here.
#
#   scripts/vm-usb.sh [--arch x86_64|armhf] [--build DIR] [--timeout SECONDS]
#                     [--file PATH]... [--] COMMAND [ARGS...]
#
# Exits with COMMAND's status. Rig faults print "vm-usb: <step>: <reason>" and exit
# 125; 127: COMMAND not found; 124: COMMAND ran past its limit; 77: qemu or busybox
# is missing and CI is not set. Kernels and busybox are cached in DIR/vm-cache.
# COMMAND's stdout and stderr come back apart, once it has ended. GTEST_* and QV_*
# variables pass into the VM. QV_VM_BOOT_TIMEOUT (seconds, default 120) bounds the
# boot up to /init.
set -euo pipefail

readonly MODULES=(usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs)
readonly MARK=@@vm-usb@@

arch=x86_64
build=$PWD
timeout=600
boot_timeout=${QV_VM_BOOT_TIMEOUT:-120}
files=()
command=()
work=
qemu_pid=

die() { # die STATUS STEP REASON
	echo "vm-usb: $2: $3" >&2
	exit "$1"
}

usage() {
	sed -n '7,8s/^# //p' "$0" >&2
	exit 2
}

parse_args() {
	while [ $# -gt 0 ]; do
		case $1 in
		--arch) arch=${2:?}; shift 2 ;;
		--build) build=${2:?}; shift 2 ;;
		--timeout) timeout=${2:?}; shift 2 ;;
		--file) files+=("${2:?}"); shift 2 ;;
		--) shift; break ;;
		-*) usage ;;
		*) break ;;
		esac
	done
	[ $# -gt 0 ] || usage
	command=("$@")
	local f
	for f in "${!files[@]}"; do
		[ -f "${files[$f]}" ] || die 2 args "--file ${files[$f]}: no such file"
		files[f]=$(realpath -s "${files[$f]}")
	done
	case $arch in x86_64 | armhf) ;; *) die 2 args "unknown --arch $arch (x86_64 or armhf)" ;; esac
	[[ $timeout =~ ^[0-9]+$ ]] || die 2 args "--timeout takes whole seconds, not $timeout"
	[ -d "$build" ] || die 2 args "no build directory $build"
	build=$(cd "$build" && pwd)
}

# busybox builds the initramfs; qemu for the architecture; or the reason the VM
# cannot run: CI must run the VM tests, elsewhere (a machine with only the
# packages of scripts/test.sh) they skip.
check_tools() {
	qemu="qemu-system-x86_64"
	[ "$arch" = armhf ] && qemu="qemu-system-arm"
	local step reason
	if ! command -v busybox >/dev/null; then
		step=busybox reason="busybox is missing (Debian: busybox-static)"
	elif ! command -v "$qemu" >/dev/null; then
		step=qemu reason="$qemu is missing (Debian: qemu-system-x86 qemu-system-arm)"
	else
		return 0
	fi
	[ -n "${CI:-}" ] && die 125 "$step" "$reason"
	die 77 "$step" "$reason, skipping"
}

# The build tree's executable of that name, for a bare command name that no busybox
# applet answers.
find_in_build_tree() {
	find "$build" -path "$build/vm-cache" -prune -o -path '*/CMakeFiles' -prune -o \
		-type f -name "$1" -perm -u+x -print -quit
}

resolve_command() {
	local name=${command[0]}
	if [[ $name != */* ]]; then
		grep -qxF "$name" <(busybox --list) && return 0
		local found
		found=$(find_in_build_tree "$name")
		[ -n "$found" ] || die 127 command "$name: not found in busybox nor in $build"
		name=$found
	fi
	[[ -f $name && -x $name ]] || die 127 command "$name: not found or not executable"
	command[0]=$(realpath -s "$name")
	files+=("${command[0]}")
}

# The kernel package of the current Debian 12 kernel for the architecture.
kernel_package() {
	local meta=linux-image-amd64
	[ "$arch" = armhf ] && meta=linux-image-armmp:armhf
	apt-cache depends "$meta" 2>/dev/null | sed -nE 's/^ *Depends: (linux-image-6\.[^ ]*)$/\1/p' |
		head -n1
}

apt_update_once() {
	[ -n "${apt_updated:-}" ] && return 1
	apt_updated=1
	apt-get update -q >/dev/null 2>&1 || true
}

download() { # download DIR PACKAGE
	(cd "$1" && apt-get download -q "$2" >/dev/null 2>&1) && return 0
	apt_update_once && (cd "$1" && apt-get download -q "$2" >/dev/null 2>&1)
}

# DIR/vm-cache/ARCH holds vmlinuz, the modules the gadget needs and busybox; the
# downloaded packages stay in DIR/vm-cache/debs.
fetch_cache() {
	cache=$build/vm-cache/$arch
	[ -e "$cache/ready" ] && return 0
	mkdir -p "$cache/modules" "$build/vm-cache/debs"
	exec {lock}>"$build/vm-cache/lock"
	flock "$lock"
	[ -e "$cache/ready" ] && return 0
	local debs=$build/vm-cache/debs pkg
	pkg=$(kernel_package)
	if [ -z "$pkg" ]; then
		apt_update_once || true
		pkg=$(kernel_package)
	fi
	[ -n "$pkg" ] || die 125 kernel "no Debian kernel package found (apt-cache depends)"
	download "$debs" "$pkg" || die 125 kernel "cannot download $pkg"
	unpack_kernel "$debs"/"${pkg%%:*}"_*.deb
	if [ "$arch" = armhf ]; then
		download "$debs" busybox-static:armhf || die 125 busybox "cannot download busybox-static:armhf"
		dpkg-deb --fsys-tarfile "$debs"/busybox-static_*_armhf.deb |
			tar -xO ./bin/busybox >"$cache/busybox"
	else
		cp "$(command -v busybox)" "$cache/busybox"
	fi
	chmod 755 "$cache/busybox"
	touch "$cache/ready"
}

# Keeps vmlinuz and the gadget's modules in the cache. A module that is built into
# the kernel ships no .ko and is skipped.
unpack_kernel() {
	local deb=$1 tree
	tree=$(mktemp -d)
	dpkg-deb -x "$deb" "$tree" || die 125 kernel "cannot unpack $deb"
	cp "$tree"/boot/vmlinuz-* "$cache/vmlinuz"
	[ "$arch" = x86_64 ] && extract_vmlinux
	local m ko order=()
	for m in "${MODULES[@]}"; do
		ko=$(find "$tree/lib/modules" -name "$m.ko" -print -quit)
		if [ -n "$ko" ]; then
			cp "$ko" "$cache/modules/"
			order+=("$m")
		elif ! grep -q "/$m\.ko$" "$tree"/lib/modules/*/modules.builtin; then
			rm -rf "$tree"
			die 125 kernel "$(basename "$deb") has no module $m"
		fi
	done
	printf '%s\n' "${order[@]}" >"$cache/modules/order"
	rm -rf "$tree"
}

# qemu boots the x86_64 kernel's ELF image directly through its PVH entry: that skips
# unpacking the xz-compressed bzImage under TCG, half of the boot. Without an xz
# stream the bzImage itself boots.
extract_vmlinux() {
	local offset
	offset=$(grep -abo -m1 $'\xfd7zXZ\x00' "$cache/vmlinuz" | cut -d: -f1) || return 0
	tail -c +$((offset + 1)) "$cache/vmlinuz" | xz -dc 2>/dev/null >"$cache/vmlinux" || true
	if is_elf "$cache/vmlinux"; then mv "$cache/vmlinux" "$cache/vmlinuz"; else rm -f "$cache/vmlinux"; fi
}

is_elf() {
	[ "$(head -c4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]
}

# An x86_64 program in the armhf VM, or the other way round, would fail with a
# puzzling exec error inside: say which build is wrong instead.
check_machine() {
	local want=X86-64
	[ "$arch" = armhf ] && want=ARM
	readelf -h "$1" | grep -q "Machine: *.*\b$want\b" ||
		die 2 file "$1 is not an $arch program: --arch $arch takes that architecture's build"
}

# Native libraries as the host's loader resolves them.
native_libraries() {
	ldd "$1" 2>/dev/null | sed -nE 's/.*=> (\/[^ ]+) .*/\1/p; s/^\s*(\/[^ ]+) \(0x.*/\1/p'
}

# armhf: the NEEDED entries, looked up in the object's RUNPATH and in the armhf
# multiarch directories, as the board's loader does; then theirs.
armhf_libraries() {
	local -A seen=()
	local queue=("$1") obj
	while [ ${#queue[@]} -gt 0 ]; do
		obj=${queue[0]}
		queue=("${queue[@]:1}")
		local dirs=() needed lib dir
		readelf -l "$obj" 2>/dev/null | sed -nE 's/.*interpreter: ([^]]+)\]/\1/p'
		IFS=: read -ra dirs <<<"$(readelf -d "$obj" | sed -nE 's/.*\((RUN)?PATH\).*\[(.*)\]/\2/p' |
			sed "s|\$ORIGIN|$(dirname "$obj")|g")"
		dirs+=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /lib /usr/lib)
		for needed in $(readelf -d "$obj" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
			[ -n "${seen[$needed]:-}" ] && continue
			seen[$needed]=1
			lib=
			for dir in "${dirs[@]}"; do
				[ -e "$dir/$needed" ] && { lib=$dir/$needed; break; }
			done
			[ -n "$lib" ] || die 125 libraries "$needed, needed by $obj, not found"
			echo "$lib"
			queue+=("$lib")
		done
	done
}

# Copies PATH into the initramfs tree at the same absolute path.
stage_file() {
	local dest=$work/root$1
	[ -e "$dest" ] && return 0
	mkdir -p "$(dirname "$dest")"
	cp -L "$1" "$dest"
}

stage_files() {
	local f lib libs
	for f in "${files[@]}"; do
		stage_file "$f"
		is_elf "$f" || continue
		check_machine "$f"
		if [ "$arch" = armhf ]; then
			libs=$(armhf_libraries "$f") || exit $?
		else
			libs=$(native_libraries "$f")
		fi
		for lib in $libs; do stage_file "$lib"; done
	done
	# Libraries that the host finds through its loader cache are found the same way.
	stage_file /etc/ld.so.cache
}

quote() {
	printf "'%s' " "${1//\'/\'\\\'\'}"
}

# What /init runs: the command in the caller's directory, with the directories of the
# staged files on PATH after busybox's.
write_command() {
	local path=/bin f a
	for f in "${files[@]}"; do
		[ -x "$f" ] && [[ ":$path:" != *":$(dirname "$f"):"* ]] && path+=:$(dirname "$f")
	done
	mkdir -p "$work/root$PWD"
	{
		echo "export PATH=$(quote "$path") QV_VM=1 HOME=/tmp"
		local v
		for v in $(compgen -e | grep -E '^(GTEST|QV)_'); do
			[ "$v" = QV_VM ] || echo "export $v=$(quote "${!v}")"
		done
		echo "cd $(quote "$PWD")"
		printf 'exec '
		for a in "${command[@]}"; do quote "$a"; done
		echo
	} >"$work/root/vm-usb/command"
	echo "$timeout" >"$work/root/vm-usb/timeout"
}

write_init() {
	cat >"$work/root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# /tmp stays on the initramfs, which is in memory and writable: a file copied in
# from the host's /tmp (a clone or a build there) must not be hidden by a mount.
mkdir -p /tmp
chmod 1777 /tmp
dmesg -n 1
echo "@@vm-usb@@ init"

# Output and status go out compressed and base64-encoded between marker lines:
# kernel messages cannot mix into them, and the serial console is slow (~100 KB/s
# under TCG). stty drains the console before power-off.
finish() {
	echo "@@vm-usb@@ stdout"
	gzip -c /vm-usb/stdout | base64
	echo "@@vm-usb@@ stderr"
	gzip -c /vm-usb/stderr | base64
	[ -e /vm-usb/timed-out ] && echo "@@vm-usb@@ timed-out"
	echo "@@vm-usb@@ status $1"
	stty -F /dev/console -echo
	poweroff -f
}

fail() {
	echo "@@vm-usb@@ fail $1: $2"
	stty -F /dev/console -echo
	poweroff -f
}

for m in $(cat /vm-usb/modules/order); do
	insmod /vm-usb/modules/$m.ko || fail modules "insmod $m.ko failed"
done
mount -t configfs configfs /sys/kernel/config || fail configfs "cannot mount configfs"
n=0
until [ -e /sys/class/udc/dummy_udc.0 ]; do
	n=$((n + 1))
	[ $n -le 100 ] || fail udc "no /sys/class/udc/dummy_udc.0 after 10 s"
	usleep 100000
done

: >/vm-usb/stdout
: >/vm-usb/stderr
sh /vm-usb/command </dev/null >/vm-usb/stdout 2>/vm-usb/stderr &
pid=$!
(
	sleep "$(cat /vm-usb/timeout)"
	: >/vm-usb/timed-out
	kill -TERM $pid
	sleep 2
	kill -KILL $pid
) 2>/dev/null &
dog=$!
wait $pid
status=$?
kill $dog 2>/dev/null
finish $status
EOF
	chmod 755 "$work/root/init"
}

build_initramfs() {
	work=$(mktemp -d "${TMPDIR:-/tmp}/vm-usb.XXXXXX")
	mkdir -p "$work/root/bin" "$work/root/vm-usb" "$work/root"/{dev,proc,sys,tmp}
	cp "$cache/busybox" "$work/root/bin/busybox"
	cp -r "$cache/modules" "$work/root/vm-usb/modules"
	stage_files
	write_command
	write_init
	(cd "$work/root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz" ||
		die 125 initramfs "cannot write $work/initrd.gz"
}

# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
	if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
	if [ -n "$work" ]; then rm -rf "$work"; fi
}

start_qemu() {
	local args
	if [ "$arch" = armhf ]; then
		args=(-M virt -m 512 -smp 2 -append "console=ttyAMA0 panic=-1 quiet loglevel=1")
	else
		# no_timer_check: on a loaded host, TCG can be too slow for the
		# kernel's check of the IO-APIC timer, which then panics the boot.
		args=(-m 1024 -smp 2
			-append "console=ttyS0 panic=-1 edd=off no_timer_check quiet loglevel=1")
	fi
	"$qemu" -accel tcg "${args[@]}" -nic none -nographic -no-reboot -kernel "$cache/vmlinuz" \
		-initrd "$work/initrd.gz" </dev/null >"$work/console" 2>&1 &
	qemu_pid=$!
}

# The console with each marker line cut to start at its marker: firmware and kernel
# may leave terminal escapes in front of it.
console() {
	tr -d '\r' <"$work/console" | sed "s/.*$MARK/$MARK/"
}

seen() {
	grep -qs "$MARK $1" "$work/console"
}

# Keeps the console of a run that failed, for the line that names it.
keep_console() {
	cp "$work/console" "$build/vm-cache/console-$arch.log"
	echo "$build/vm-cache/console-$arch.log"
}

# Waits for /init within the boot limit, then for the status line within the
# command's limit and a margin for the output.
wait_vm() {
	local start=$SECONDS
	until seen init; do
		kill -0 "$qemu_pid" 2>/dev/null || seen init ||
			die 125 boot "qemu stopped before /init (console: $(keep_console))"
		[ $((SECONDS - start)) -lt "$boot_timeout" ] ||
			die 125 boot "/init not reached within $boot_timeout s (console: $(keep_console))"
		sleep 0.1
	done
	start=$SECONDS
	until seen status || seen fail; do
		kill -0 "$qemu_pid" 2>/dev/null || seen status || seen fail ||
			die 125 run "the VM stopped before ${command[0]} ended (console: $(keep_console))"
		[ $((SECONDS - start)) -lt $((timeout + 60)) ] ||
			die 124 run "no answer from the VM $((timeout + 60)) s after boot (console: $(keep_console))"
		sleep 0.1
	done
	start=$SECONDS
	while kill -0 "$qemu_pid" 2>/dev/null && [ $((SECONDS - start)) -lt 10 ]; do
		sleep 0.1
	done
}

section() { # the decoded lines between "MARK NAME" and the next marker
	console | awk -v m="$MARK" -v s="$MARK $1" \
		'index($0, m) == 1 { on = ($0 == s); next } on' | base64 -d | gzip -dc
}

report() {
	local failure
	failure=$(console | sed -n "s/^$MARK fail //p")
	[ -z "$failure" ] || die 125 "${failure%%:*}" "${failure#*: } (console: $(keep_console))"
	section stdout
	section stderr >&2
	seen timed-out && die 124 run "${command[0]} ran past its limit of $timeout s"
	local status
	status=$(console | sed -n "s/^$MARK status //p")
	exit "$status"
}

main() {
	parse_args "$@"
	check_tools
	resolve_command
	trap cleanup EXIT
	fetch_cache
	build_initramfs
	start_qemu
	wait_vm
	report
}

main "$@"
