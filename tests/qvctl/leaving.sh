#!/bin/sh
# What the next connection finds after a program leaves the module: after
# SIGINT or SIGTERM to `qvctl stream` (stopped: no more video; it reports and
# exits 0 when a frame had arrived, else 1), after SIGKILL (the stream runs on) and after `qvctl camera start` and `qvctl video start`
# (it runs on). Each time the next connection's first `qvctl ping` must be
# answered within 3 s (the goal is 1 s; the time is printed), and bulk_listen
# tells whether the module still streams. Runs against whatever serves the
# module; POSIX sh and busybox applets only.
#
#   qv-gadget -- sh leaving.sh QVCTL BULK_LISTEN [CASE...]
#   qv-sim -- sh leaving.sh QVCTL BULK_LISTEN [CASE...]
#
# CASE is INT, TERM, KILL or started; all four by default.
set -u
q=${1:?usage: leaving.sh QVCTL BULK_LISTEN [CASE...]}
listen=${2:?usage: leaving.sh QVCTL BULK_LISTEN [CASE...]}
shift 2
[ $# -gt 0 ] || set -- INT TERM KILL started
work=$(mktemp -d "${TMPDIR:-/tmp}/qvctl-leaving.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
tag=leaving
. "$(dirname "$0")/checks.sh"

frame_bytes=614400 # 640 x 480 YUYV

# signal_when_running SIGNAL: in the background, waits (up to 30 s) for the
# stream's notice that it runs, then sends SIGNAL to it.
signal_when_running() {
	(
		tries=0
		until grep -q 'qvctl: stream: running' "$work/stream.err" 2>/dev/null; do
			tries=$((tries + 1))
			[ "$tries" -le 3000 ] || exit 1
			sleep 0.01
		done
		kill -"$1" "$(cat "$work/stream.pid")"
	) &
}

# The same numbers on x86_64 and ARM Linux.
signal_number() {
	case $1 in
	INT) echo 2 ;;
	TERM) echo 15 ;;
	KILL) echo 9 ;;
	esac
}

# stream_stopped_by SIGNAL: `qvctl stream` in the foreground (a background
# job of a script starts with SIGINT ignored), signalled once it runs (-v
# prints the notice). Its exit status is left in $status.
stream_stopped_by() {
	rm -f "$work/stream.pid" "$work/stream.err"
	signal_when_running "$1"
	sh -c 'echo $$ >"$0"; exec "$1" -v --json stream --seconds 60' "$work/stream.pid" "$q" \
		>"$work/stream.json" 2>"$work/stream.err"
	status=$?
	wait
}

# next_connection CASE STREAMING: the first ping of the next connection, then
# whether the module streams (1) or not (0).
next_connection() {
	timeout 20 "$q" --json --quiet ping >"$work/ping.json" 2>"$work/ping.err"
	ms=$(field "$work/ping.json" milliseconds)
	if grep -q '^{"ok": true' "$work/ping.json"; then
		echo "$tag: $1: the next connection's first ping answered in $ms ms"
		holds "$1: ping" 'v1 < 3000' "$ms"
	else
		fail "$1: no answer to the next ping: $(cat "$work/ping.json" "$work/ping.err")"
	fi
	# One second: 30 frames while the module streams (about 6 in an emulated
	# ARM machine), at most the tail of a message once it stopped.
	bytes=$(timeout 20 "$listen" 1000 | sed -n 's/^listened: \([0-9]*\) bytes.*/\1/p')
	if [ "$2" = 1 ]; then
		holds "$1: the stream should run on" 'v1 >= v2' "${bytes:-0}" "$frame_bytes"
	else
		holds "$1: the stream should have stopped" 'v1 != "" && v1 < v2' "$bytes" \
			"$frame_bytes"
	fi
}

for case in "$@"; do
	case $case in
	INT | TERM)
		stream_stopped_by "$case"
		grep -q "\"stopped_by\": \"SIG$case\"" "$work/stream.json" ||
			fail "$case: the stream's report: $(cat "$work/stream.json")"
		holds "$case: stream's exit status (frames: v2)" 'v1 == (v2 > 0 ? 0 : 1)' \
			"$status" "$(field "$work/stream.json" frames)"
		next_connection "$case" 0
		;;
	KILL)
		stream_stopped_by KILL
		holds "KILL: stream's exit status" 'v1 == v2' "$status" "$((128 + $(signal_number KILL)))"
		next_connection KILL 1
		"$q" --quiet camera stop >/dev/null
		;;
	started)
		if "$q" --quiet camera start >/dev/null && "$q" --quiet video start >/dev/null; then
			next_connection started 1
		else
			fail "started: camera start or video start failed"
		fi
		"$q" --quiet camera stop >/dev/null
		;;
	*)
		echo "leaving.sh: unknown case $case (INT, TERM, KILL or started)" >&2
		exit 2
		;;
	esac
done
finish "$*"
