#!/usr/bin/env bash
# Runs the qm program end to end on a private data directory: define, put, browse, count, get
# by CorrelId, the empty-queue exit status and a few mistakes. Usage: qm_cli_test.sh PATH-TO-QM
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
"$qm" delete EVENTS
echo "qm end to end: ok"
