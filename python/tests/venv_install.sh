#!/bin/sh
# The README's venv install, as written, from a copy of python/ in a
# temporary directory; then `import qv` in the venv works against the
# emulated module, and without a library to find it names where it looked.
#   venv_install.sh PYTHON_DIR QV_SIM LIBQV
set -eu
src=$1 qv_sim=$2 libqv=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-venv.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp -r "$src" "$tmp/python"
rm -rf "$tmp/python/tests"
cd "$tmp"
export PIP_DISABLE_PIP_VERSION_CHECK=1

/usr/bin/python3 -m venv --system-site-packages V && V/bin/pip install --no-build-isolation ./python

V/bin/python -c 'import qv, sys; sys.exit(0 if "/V/lib/" in qv.__file__ else 1)' ||
	{ echo "qv was not imported from the venv"; exit 1; }
ls V/lib/python3*/site-packages/qv/py.typed >/dev/null || { echo "py.typed is not installed"; exit 1; }
cd /
QV_LIBRARY=$libqv "$qv_sim" "$tmp/V/bin/python" -c '
import qv
with qv.open() as cam:
    frame = cam.get_frame()
    assert (frame.width, frame.height) == (640, 480), frame
    assert cam.self_test().passed
print("venv: ok")
'
if ! /sbin/ldconfig -p | grep -q 'libqv\.so\.1 '; then
	out=$(env -u QV_LIBRARY "$tmp/V/bin/python" -c 'import qv; qv.open()' 2>&1) && exit 1
	echo "$out" | grep -q "cannot load libqv; tried: .*/V/lib/.*libqv.so.1 (missing).*; libqv.so.1 (" ||
		{ echo "unexpected failure: $out"; exit 1; }
fi
