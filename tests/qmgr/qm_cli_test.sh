#!/usr/bin/env bash
# Runs the qm program end to end on a private data directory: define, put, browse, count, get
# by CorrelId, the empty-queue exit status, a few mistakes, --json output read by a JSON parser,
# and consume with a command that succeeds and one that fails. Usage: qm_cli_test.sh PATH-TO-QM
set -euo pipefail
qm=$1
export QMGR_DATA_DIR=$(mktemp -d /tmp/qm-cli-test-XXXXXX) QMGR_NAME=CLIQM
trap 'rm -rf "$QMGR_DATA_DIR"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

"$qm" --help | grep -q 'Subcommands' || fail "--help"
"$qm" define EVENTS
"$qm" put EVENTS '<TimerEventData>abc</TimerEventData>' --correlid 0102 >/dev/null
printf 'hello' >"$QMGR_DATA_DIR/body"
"$qm" put EVENTS --file "$QMGR_DATA_DIR/body" >/dev/null
[ "$("$qm" count EVENTS)" = 2 ] || fail "count after puts"
"$qm" browse EVENTS --all | grep -q '^hello$' || fail "browse shows the text body"
[ "$("$qm" count EVENTS)" = 2 ] || fail "browse removed messages"
out=$("$qm" get EVENTS --correlid 0102)
grep -q '^CorrelId:     0102' <<<"$out" || fail "CorrelId in hex"
grep -q '^Body (xml, 36 bytes):$' <<<"$out" || fail "xml heading"
grep -q '^<TimerEventData>abc</TimerEventData>$' <<<"$out" || fail "xml body"
"$qm" get EVENTS >/dev/null
status=0; "$qm" get EVENTS 2>/dev/null || status=$?
[ $status = 2 ] || fail "empty queue gives 2, got $status"
status=0; err=$("$qm" put NOSUCH x 2>&1) || status=$?
[ $status = 1 ] && grep -q MQRC_UNKNOWN_OBJECT_NAME <<<"$err" || fail "unknown queue: $err"
status=0; err=$("$qm" -m ../up list 2>&1) || status=$?
[ $status = 1 ] && grep -q MQRC_Q_MGR_NAME_ERROR <<<"$err" || fail "bad queue manager: $err"
status=0; "$qm" put EVENTS 2>/dev/null || status=$?
[ $status = 1 ] || fail "put without a body"

# --json: every line parses, with the fields scripts need; bodies that are not text come in hex.
"$qm" put EVENTS '<a>1</a>' --correlid 0102 >/dev/null
printf '\000\377' | "$qm" put EVENTS -f - >/dev/null
json_check() {  # json_check PYTHON-EXPRESSION: evaluated on the list of parsed lines of stdin
  python3 -c "import json, sys; lines = [json.loads(l) for l in sys.stdin]; sys.exit(0 if ($1) else 1)"
}
"$qm" --json browse -a EVENTS | json_check 'len(lines) == 2 and lines[0]["body"] == "<a>1</a>" and lines[0]["correlId"].startswith("0102") and lines[1]["bodyHex"] == "00ff" and "body" not in lines[1]' ||
  fail "--json browse"
"$qm" --json list | json_check 'lines == [{"queue": "EVENTS", "depth": 2, "uncommitted": 0, "maxDepth": 100000, "maxMessageLength": 4194304}]' ||
  fail "--json list"
"$qm" --json count EVENTS | json_check 'lines == [{"queue": "EVENTS", "depth": 2}]' || fail "--json count"
"$qm" --json get EVENTS | json_check 'len(lines) == 1 and lines[0]["length"] == 8' || fail "--json get"

# consume: the body on standard input and the ids in the environment; a failing command leaves
# its message on the queue and ends qm with 1.
"$qm" put EVENTS 'second' --correlid 03 >/dev/null
out=$("$qm" consume EVENTS -n 1 -- sh -c 'printf "%s|%s\n" "$QM_QUEUE" "$(od -An -tx1 | tr -d " \n")"')
[ "$out" = "EVENTS|00ff" ] || fail "consume gave '$out'"
status=0; "$qm" consume EVENTS -w 100 -- false 2>/dev/null || status=$?
[ $status = 1 ] && [ "$("$qm" count EVENTS)" = 1 ] || fail "a failing command must leave its message ($status)"
out=$("$qm" consume EVENTS -w 100 -- sh -c 'echo "$QM_CORRELID $(cat)"')
[ "$out" = "$(printf '03%046d' 0) second" ] && [ "$("$qm" count EVENTS)" = 0 ] || fail "consume gave '$out'"

"$qm" delete EVENTS
echo "qm end to end: ok"
