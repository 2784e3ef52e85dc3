# Checks shared by the qvctl scripts that run against whatever serves the
# module (qv-sim, or qv-gadget in a VM). POSIX sh and busybox applets only.
# Sourced after setting $work (a directory of the script's own) and $tag (the
# script's name for messages).
failures=0

fail() {
	echo "$tag: FAIL: $*"
	failures=$((failures + 1))
}

# field FILE KEY: the first value of KEY in the JSON result in FILE, without
# quotes.
field() {
	sed -n "s/^[^}]*\"$2\": \"*\([^,}\"]*\).*/\1/p" "$1"
}

# holds WHAT CONDITION VALUE...: awk's CONDITION on v1, v2... holds, else a
# failure of WHAT.
holds() {
	what=$1
	condition=$2
	shift 2
	awk -v v1="${1:-}" -v v2="${2:-}" "BEGIN { exit !($condition) }" ||
		fail "$what: expected $condition with v1=${1:-} v2=${2:-}"
}

# finish WHAT: the summary line; exits 1 when a check failed.
finish() {
	if [ "$failures" -ne 0 ]; then
		echo "$tag: $failures check(s) failed"
		exit 1
	fi
	echo "$tag: $1 all passed"
}
