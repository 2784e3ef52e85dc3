#!/bin/sh
# The main job of qvctl against whatever serves the module (qv-gadget in a VM
# with a real kernel USB stack, or qv-sim): info, one frame as a PNG, a stream
# for 2 s and an 8 MiB firmware upload with progress. Checks each command's
# exit status and output, prints the stream's MB/s and the upload's time, and
# exits 1 when a check failed. POSIX sh and busybox applets only.
#
#   qv-gadget -- sh main_job.sh QVCTL
#   qv-sim -- sh main_job.sh QVCTL
set -u
q=${1:?usage: main_job.sh QVCTL}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvctl-main-job.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
tag=main_job
. "$(dirname "$0")/checks.sh"

# step NAME ARGS...: qvctl --json --quiet ARGS; the result in $work/NAME.json,
# standard error in $work/NAME.err. False, with the failure said, unless it
# exits 0 with a JSON result that is ok.
step() {
	name=$1
	shift
	"$q" --json --quiet "$@" >"$work/$name.json" 2>"$work/$name.err"
	status=$?
	if [ "$status" -ne 0 ] || ! grep -q '^{"ok": true' "$work/$name.json"; then
		fail "$name: exit status $status: $(cat "$work/$name.json" "$work/$name.err")"
		return 1
	fi
}

# value NAME KEY: KEY in step NAME's result.
value() {
	field "$work/$1.json" "$2"
}

if step info info; then
	holds info 'v1 == 640 && v2 == 480' "$(value info width)" "$(value info height)"
	grep -q '"passed": true' "$work/info.json" || fail "info: self-test did not pass"
fi

png=$work/frame.png
if step frame frame --out "$png"; then
	signature=$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')
	[ "$signature" = 89504e470d0a1a0a ] || fail "frame: $png is no PNG ($signature)"
	# Colour bars compress well, but not below a small fraction of the raw frame.
	png_bytes=$(wc -c <"$png")
	holds frame 'v1 >= 1000 && v1 <= 921600' "$png_bytes"
	echo "main_job: frame: $(value frame width) x $(value frame height)," \
		"$(value frame format), PNG of $png_bytes bytes"
fi

if step stream stream --seconds 2; then
	# The stand-in sends 30 frames/s; an emulated ARM machine delivers about 6.
	# Two frames give a rate.
	holds stream 'v1 >= 2 && v2 > 0' "$(value stream frames)" "$(value stream mb_per_s)"
	echo "main_job: stream: $(value stream frames) frames in $(value stream seconds) s," \
		"$(value stream fps) frames/s, $(value stream mb_per_s) MB/s"
fi

firmware=$work/firmware.bin
size=$((8 << 20))
head -c "$size" /dev/urandom >"$firmware"
if step upload upload firmware "$firmware" --progress; then
	holds upload 'v1 == 0 && v2 == 8388608' "$(value upload verdict)" "$(value upload bytes)"
	grep -q "^firmware: $size / $size bytes (100.0%)" "$work/upload.err" ||
		fail "upload: no progress line at 100%: $(tail -n 2 "$work/upload.err")"
	echo "main_job: upload: $size bytes in $(value upload seconds) s," \
		"$(grep -c '^firmware: ' "$work/upload.err") progress lines"
fi

finish "info, frame, stream and upload"
