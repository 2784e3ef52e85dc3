#!/usr/bin/env bash
# Checks the SDK as users get it, from a configured and built build directory:
#   - `cmake --install BUILD --prefix P` gives P/lib/libqv.so* (soname
#     libqv.so.1), P/include/qv.h, the programs in P/bin, libqv.pc, the CMake
#     package and the udev rule;
#   - `pkg-config --libs libqv` gives -L<libdir> -lqv, with libusb-1.0 in
#     Requires.private;
#   - examples/ builds against P through find_package(qv) and through
#     pkg-config (cross-built when the build used a toolchain file);
#   - natively the example and the installed qvctl run against the emulated
#     module (P/bin/qv-sim); for armhf the example starts under qemu and
#     reports the missing device;
#   - `cpack -G DEB` builds libqv1, libqv-dev and qv-tools for the build's
#     architecture and python3-qv for all, with -dbgsym packages beside
#     libqv1 and qv-tools; natively, python3-qv unpacked beside libqv1 finds
#     the library in its prefix and fetches a frame from the emulated module;
#     lintian finds neither errors nor warnings in any of them (overrides
#     installed in a package, each with its reason, are honoured).
#
#   scripts/check-install.sh BUILD_DIR [TOOLCHAIN_FILE]
#
# TOOLCHAIN_FILE defaults to the one BUILD_DIR was configured with.
# Prints one "check-install: N passed, N failed" line; exits non-zero on a failure.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
	echo "usage: scripts/check-install.sh BUILD_DIR [TOOLCHAIN_FILE]" >&2
	exit 2
fi
build=$(cd "$1" && pwd) || exit 2
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "check-install: $build is not a CMake build directory" >&2; exit 2; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }
toolchain=${2:-$(cache_value CMAKE_TOOLCHAIN_FILE)}
[ -z "$toolchain" ] || toolchain=$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
libdir=${libdir:-lib}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
passed=0
failed=0
check() { # check NAME COMMAND...: runs a check and counts it
	local name=$1
	shift
	if "$@" >"$tmp/check.log" 2>&1; then
		passed=$((passed + 1))
		echo "ok:     $name"
	else
		failed=$((failed + 1))
		echo "FAILED: $name"
		sed 's/^/        /' "$tmp/check.log" | tail -n 30
	fi
}

if [ -n "$toolchain" ]; then
	cross=1
	cc=arm-linux-gnueabihf-gcc
	arch=armhf
	pc_libdir=$prefix/$libdir/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig
	readelf=arm-linux-gnueabihf-readelf
else
	cross=0
	cc=${CC:-cc}
	arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
	pc_libdir=$prefix/$libdir/pkgconfig:$(pkg-config --variable pc_path pkg-config)
	readelf=readelf
fi

# ---- Installed tree
check "cmake --install into a temporary prefix" cmake --install "$build" --prefix "$prefix"

installed_files() {
	local f missing=0
	for f in "$libdir/libqv.so" "$libdir/libqv.so.1" include/qv.h "$libdir/pkgconfig/libqv.pc" \
		"$libdir/cmake/qv/qvConfig.cmake" "$libdir/cmake/qv/qvConfigVersion.cmake" \
		"$libdir/cmake/qv/qvTargets.cmake" lib/udev/rules.d/70-qv-camera.rules \
		bin/qvctl bin/rs485-test bin/uart-send bin/uart-recv bin/uart-recv-raw bin/uart-recv-hex \
		bin/uart-sendrecv bin/uart-sendrecv-fast; do
		[ -e "$prefix/$f" ] || { echo "missing: $f"; missing=1; }
	done
	return "$missing"
}
check "prefix holds the library, header, programs, pkg-config and CMake files, udev rule" installed_files

soname() { "$readelf" -d "$prefix/$libdir/libqv.so" | grep -F '(SONAME)' | grep -F '[libqv.so.1]'; }
check "libqv.so names the versioned soname libqv.so.1" soname

udev_rule() {
	grep -E 'ATTR\{idVendor\}=="040e"' "$prefix/lib/udev/rules.d/70-qv-camera.rules" |
		grep -E 'ATTR\{idProduct\}=="f63b"' | grep -F 'TAG+="uaccess"' | grep -qF 'GROUP="plugdev"'
}
check "udev rule gives the seat user and plugdev access to 040e:f63b" udev_rule

# ---- pkg-config
pc() { PKG_CONFIG_LIBDIR=$pc_libdir PKG_CONFIG_PATH= pkg-config "$@"; }
pc_libs() {
	local libs
	libs=$(pc --libs libqv | sed 's/ *$//') || return 1
	echo "pkg-config --libs libqv: '$libs'"
	[ "$libs" = "-L$prefix/$libdir -lqv" ]
}
check "pkg-config --libs libqv gives -L<libdir> -lqv" pc_libs
pc_requires() { pc --print-requires-private libqv | grep -qx 'libusb-1.0'; }
check "libqv.pc has libusb-1.0 in Requires.private" pc_requires

# ---- The example, both routes
cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
[ "$cross" = 0 ] || cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
example_cmake() {
	cmake -S "$top/examples" -B "$tmp/example-cmake" "${cmake_args[@]}" &&
		cmake --build "$tmp/example-cmake"
}
check "example builds through find_package(qv) (qv::qv)" example_cmake
# In a copy of examples/: a qv-grab left in the source tree by `make -C examples`
# is not mistaken for this build's.
example_pkgconfig() {
	mkdir -p "$tmp/example-pc" &&
		cp "$top/examples/Makefile" "$top/examples/grab.c" "$tmp/example-pc/" &&
		PKG_CONFIG_LIBDIR=$pc_libdir PKG_CONFIG_PATH= \
			make -C "$tmp/example-pc" CC="$cc" CFLAGS="-O2 -Wall -Wextra -Werror"
}
check "example builds through pkg-config (libqv.pc)" example_pkgconfig

if [ "$cross" = 1 ]; then
	is_arm() { file -L "$1" | grep 'ARM' >/dev/null; }
	check "find_package example is an ARM program" is_arm "$tmp/example-cmake/qv-grab"
	check "pkg-config example is an ARM program" is_arm "$tmp/example-pc/qv-grab"
	if command -v qemu-arm-static >/dev/null && [ -e /lib/arm-linux-gnueabihf/libc.so.6 ]; then
		starts_without_device() {
			local out status=0
			out=$(LD_LIBRARY_PATH=$prefix/$libdir qemu-arm-static "$tmp/example-cmake/qv-grab" \
				"$tmp/frame.pgm" 2>&1) || status=$?
			echo "$out"
			[ "$status" = 1 ] && grep -q 'cannot connect' <<<"$out"
		}
		check "armhf example loads libqv under qemu and reports the missing device" starts_without_device
	fi
elif [ -x "$prefix/bin/qv-sim" ]; then
	grabs_a_frame() {
		local exe=$1 pgm=$tmp/frame-$RANDOM.pgm
		LD_LIBRARY_PATH=$prefix/$libdir "$prefix/bin/qv-sim" "$exe" "$pgm" || return 1
		[ "$(head -c 15 "$pgm")" = "$(printf 'P5\n640 480\n255\n')" ] &&
			[ "$(stat -c %s "$pgm")" = $((15 + 640 * 480)) ]
	}
	check "find_package example fetches a frame from the emulated module" \
		grabs_a_frame "$tmp/example-cmake/qv-grab"
	check "pkg-config example fetches a frame from the emulated module" \
		grabs_a_frame "$tmp/example-pc/qv-grab"
	# libqv's lines go through its log hook to standard error.
	grabs_to_stdout() {
		local pgm=$tmp/stdout-$RANDOM.pgm
		LD_LIBRARY_PATH=$prefix/$libdir "$prefix/bin/qv-sim" "$tmp/example-cmake/qv-grab" \
			/dev/stdout >"$pgm" 2>/dev/null || return 1
		[ "$(head -c 15 "$pgm")" = "$(printf 'P5\n640 480\n255\n')" ] &&
			[ "$(stat -c %s "$pgm")" = $((15 + 640 * 480)) ]
	}
	check "example writes only the image to standard output" grabs_to_stdout
	installed_qvctl() { # no LD_LIBRARY_PATH: qvctl finds libqv beside its prefix
		"$prefix/bin/qv-sim" "$prefix/bin/qvctl" --quiet --json ping | grep -q '"ok": true'
	}
	check "installed qvctl runs from its prefix against the emulated module" installed_qvctl
fi

# ---- Debian packages
debs() {
	local out=$tmp/packages p f missing=0
	(cd "$build" && cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake") || return 1
	for p in libqv1 libqv-dev qv-tools; do
		f=$(ls "$out"/${p}_*_"$arch".deb 2>/dev/null | head -n 1)
		if [ -z "$f" ]; then
			echo "no package ${p}_*_$arch.deb"
			missing=1
			continue
		fi
		echo "$(basename "$f"): $(dpkg-deb -f "$f" Architecture) $(dpkg-deb -f "$f" Depends)"
		[ "$(dpkg-deb -f "$f" Architecture)" = "$arch" ] || missing=1
	done
	f=$(ls "$out"/python3-qv_*_all.deb 2>/dev/null | head -n 1)
	if [ -z "$f" ]; then
		echo "no package python3-qv_*_all.deb"
		missing=1
	else
		echo "$(basename "$f"): $(dpkg-deb -f "$f" Architecture) $(dpkg-deb -f "$f" Depends)"
		dpkg-deb -f "$f" Depends | grep -q 'libqv1' && dpkg-deb -f "$f" Depends | grep -q 'python3-numpy' &&
			dpkg-deb -c "$f" | grep 'usr/lib/python3/dist-packages/qv/py.typed' >/dev/null || missing=1
	fi
	# grep reads to the end: dpkg-deb fails when its pipe closes early.
	dpkg-deb -c "$out"/libqv1_*.deb | grep 'usr/lib/udev/rules.d/70-qv-camera.rules' >/dev/null &&
		dpkg-deb -c "$out"/libqv-dev_*.deb | grep 'usr/include/qv.h' >/dev/null &&
		dpkg-deb -c "$out"/qv-tools_*.deb | grep 'usr/bin/qvctl' >/dev/null || missing=1
	return "$missing"
}
check "cpack -G DEB builds libqv1, libqv-dev and qv-tools for $arch, python3-qv for all" debs

if [ "$cross" = 0 ] && [ -x "$prefix/bin/qv-sim" ]; then
	python_package() { # the packages' files only: no QV_LIBRARY, no build tree
		local root=$tmp/python-root
		dpkg-deb -x "$tmp"/packages/libqv1_*.deb "$root" &&
			dpkg-deb -x "$tmp"/packages/python3-qv_*_all.deb "$root" || return 1
		(cd / && env -u QV_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" \
			PYTHONDONTWRITEBYTECODE=1 "$prefix/bin/qv-sim" /usr/bin/python3 -c '
import qv, sys
lib = qv.library()._name
assert lib.startswith(sys.argv[1]), lib
with qv.open() as cam:
    assert cam.get_frame().size == 614400
print("import qv:", qv.__file__, lib)
' "$root/usr/lib/")
	}
	check "python3-qv beside libqv1: import qv finds the library and fetches a frame" python_package
fi

dbgsym() {
	local p missing=0
	for p in libqv1 qv-tools; do
		ls "$tmp"/packages/${p}-dbgsym_*_"$arch".ddeb >/dev/null 2>&1 ||
			{ echo "no package ${p}-dbgsym_*_$arch.ddeb"; missing=1; }
	done
	return "$missing"
}
check "the debug information is in libqv1-dbgsym and qv-tools-dbgsym" dbgsym

maintainer() {
	local want f got
	want=$(cache_value QV_PACKAGE_MAINTAINER)
	for f in "$tmp"/packages/*.deb; do
		got=$(dpkg-deb -f "$f" Maintainer)
		echo "$(basename "$f"): $got"
		[ "$got" = "$want" ] || return 1
	done
}
check "every package's maintainer is QV_PACKAGE_MAINTAINER" maintainer

lintian_clean() {
	command -v lintian >/dev/null || { echo "lintian is not installed (Debian package lintian)"; return 1; }
	# lintian leaves files of its own in TMPDIR: the script's directory takes them.
	TMPDIR=$tmp lintian --fail-on error,warning "$tmp"/packages/*.deb "$tmp"/packages/*.ddeb
}
check "lintian: no errors or warnings in the packages" lintian_clean

echo "check-install: $passed passed, $failed failed"
[ "$failed" = 0 ]
