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
failures=0

fail() {
	echo "main_job: FAIL: $*"
	failures=$((failures + 1))
}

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

# field NAME KEY: the first value of KEY in step NAME's JSON result.
field() {
	sed -n "s/^[^}]*\"$2\": \"*\([^,}\"]*\).*/\1/p" "$work/$1.json"
}

# holds NAME CONDITION VALUE...: awk's CONDITION on v1, v2... holds, else a
# failure of step NAME.
holds() {
	name=$1
	condition=$2
	shift 2
	awk -v v1="${1:-}" -v v2="${2:-}" "BEGIN { exit !($condition) }" ||
		fail "$name: expected $condition with v1=${1:-} v2=${2:-}"
}

if step info info; then
	holds info 'v1 == 640 && v2 == 480' "$(field info width)" "$(field info height)"
	grep -q '"passed": true' "$work/info.json" || fail "info: self-test did not pass"
fi

png=$work/frame.png
if step frame frame --out "$png"; then
	signature=$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')
	[ "$signature" = 89504e470d0a1a0a ] || fail "frame: $png is no PNG ($signature)"
	# Colour bars compress well, but not below a small fraction of the raw frame.
	png_bytes=$(wc -c <"$png")
	holds frame 'v1 >= 1000 && v1 <= 921600' "$png_bytes"
	echo "main_job: frame: $(field frame width) x $(field frame height)," \
		"$(field frame format), PNG of $png_bytes bytes"
fi

if step stream stream --seconds 2; then
	# 60 frames at the stand-in's 30 frames/s; a third is enough under an emulator.
	holds stream 'v1 >= 20 && v2 > 0' "$(field stream frames)" "$(field stream mb_per_s)"
	echo "main_job: stream: $(field stream frames) frames in $(field stream seconds) s," \
		"$(field stream fps) frames/s, $(field stream mb_per_s) MB/s"
fi

firmware=$work/firmware.bin
size=$((8 << 20))
head -c "$size" /dev/urandom >"$firmware"
if step upload upload firmware "$firmware" --progress; then
	holds upload 'v1 == 0 && v2 == 8388608' "$(field upload verdict)" "$(field upload bytes)"
	grep -q "^firmware: $size / $size bytes (100.0%)" "$work/upload.err" ||
		fail "upload: no progress line at 100%: $(tail -n 2 "$work/upload.err")"
	echo "main_job: upload: $size bytes in $(field upload seconds) s," \
		"$(grep -c '^firmware: ' "$work/upload.err") progress lines"
fi

if [ "$failures" -ne 0 ]; then
	echo "main_job: $failures check(s) failed"
	exit 1
fi
echo "main_job: info, frame, stream and upload all passed"
