# Debian packages the project needs. Sourced by the other scripts.
#   need_packages PKG...   installs what is missing when run as root,
#                          otherwise names what to install and fails.

# scdoc turns the man pages' sources into roff; groff-base renders them for
# the test that holds each page against its program's --help; lintian checks
# the Debian packages (scripts/check-install.sh); cpack runs file on each
# program to find its shared library dependencies. The Python package qv is
# tested with Debian's numpy and pytest, and its install into a venv with
# Debian's venv, pip and setuptools. qvctl serve uses cpp-httplib and
# TurboJPEG; its browser test Debian's Chromium, ChromeDriver and Selenium.
QV_PACKAGES=(build-essential cmake pkg-config git libgtest-dev libgmock-dev
	libbenchmark-dev libusb-1.0-0-dev umockdev libumockdev-dev libpng-dev
	clang valgrind python3 scdoc groff-base lintian file
	python3-numpy python3-pytest python3-venv python3-pip python3-setuptools
	libcpp-httplib-dev libturbojpeg0-dev chromium chromium-driver python3-selenium)

QV_APT_UPDATED=${QV_APT_UPDATED:-}

missing_packages() {
	local p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			printf '%s\n' "$p"
	done
}

need_packages() {
	local missing
	missing=$(missing_packages "$@")
	[ -z "$missing" ] && return 0
	if [ "$(id -u)" != 0 ]; then
		echo "Missing Debian packages; install them with:" >&2
		echo "  sudo apt-get install $(echo $missing)" >&2
		return 1
	fi
	if [ -z "$QV_APT_UPDATED" ]; then
		apt-get update -q || return 1
		QV_APT_UPDATED=1
	fi
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

# The armhf cross toolchain, qemu and the armhf libraries the tests link.
# The armhf C library must match the installed amd64 one exactly.
need_armhf_packages() {
	if ! dpkg --print-foreign-architectures | grep -qx armhf; then
		[ "$(id -u)" = 0 ] || { echo "run as root, or: sudo dpkg --add-architecture armhf" >&2; return 1; }
		dpkg --add-architecture armhf
		QV_APT_UPDATED=
	fi
	local v
	v=$(dpkg-query -W -f='${Version}' libc6)
	local pkgs=(g++-arm-linux-gnueabihf qemu-user-static libusb-1.0-0-dev:armhf
		libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf libpng-dev:armhf
		libcpp-httplib-dev:armhf libturbojpeg0-dev:armhf)
	need_packages "${pkgs[@]}" libc6:armhf && return 0
	[ "$(id -u)" = 0 ] || return 1
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
		"${pkgs[@]}" "libc6:armhf=$v" ||
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
			"${pkgs[@]}" libc6:armhf
}

# The virtual machines with a real kernel USB stack (scripts/vm-usb.sh). The kernels
# and the armhf busybox are fetched by the script itself, into the build tree.
QV_VM_PACKAGES=(qemu-system-x86 qemu-system-arm busybox-static binutils)

need_vm_packages() {
	need_packages "${QV_VM_PACKAGES[@]}"
}
