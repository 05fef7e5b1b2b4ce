#!/usr/bin/env bash
# The broker program through an outage of its AMQP broker: a private node (scripts/amqp-server in
# AMQP_SERVER_DIR) under a running broker whose timer pops every second, killed with SIGKILL and
# started again. Puts fail with their reason code meanwhile, the broker and its execution group
# go on, and event messages arrive again once the node is back. Exits 77 (skipped) where the node
# cannot run. Settings: BUILD_DIR (the build tree), AMQP_SERVER (the script), AMQP_SERVER_DIR.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: BUILD_DIR=DIR AMQP_SERVER=scripts/amqp-server AMQP_SERVER_DIR=DIR amqp_outage_test.sh

Runs a broker on a queue manager kept on a private AMQP node of its own (in AMQP_SERVER_DIR),
kills the node during the run and starts it again; exits 0 when the timer events resume, 77 when
rabbitmq-server is not installed or the caller is not root, 1 on a failure.
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  '') ;;
  *) usage >&2; exit 2 ;;
esac

: "${BUILD_DIR:?BUILD_DIR must name the build tree}"
: "${AMQP_SERVER:?AMQP_SERVER must name scripts/amqp-server}"
: "${AMQP_SERVER_DIR:?AMQP_SERVER_DIR must name a directory for the node}"
broker_bin=$BUILD_DIR/tools/broker/broker
qm_bin=$BUILD_DIR/tools/qm/qm

if ! command -v rabbitmq-server >/dev/null && [ ! -x /usr/sbin/rabbitmq-server ]; then
  echo "SKIPPED: rabbitmq-server is not installed (scripts/bootstrap installs it)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the AMQP node runs as the rabbitmq user, which only root can become"
  exit 77
fi

QMGR=OUTAGE.QM
QUEUE=EVENTS
MQRC_CONNECTION_BROKEN=3033
work=$(mktemp -d /tmp/broker-amqp-outage.XXXXXX)
export QMGR_DATA_DIR=$work/qm
export PATH=$PATH:/usr/sbin
# Error lines of the plug-in's trace go to the execution group's standard error, the console.
export TIMER_PLUGIN_TRACE="-l TRACE_ERROR"
log=$work/broker.log
console=$work/console.txt
broker_pid=""

cleanup() {
  local status=$?
  if [ -n "$broker_pid" ] && kill -0 "$broker_pid" 2>/dev/null; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    local tries=300
    while kill -0 "$broker_pid" 2>/dev/null && [ $tries -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
    kill -KILL "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  "$AMQP_SERVER" stop >/dev/null 2>&1 || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAILED: $*" >&2
  [ -f "$log" ] && { echo "--- broker log:" >&2; tail -n 30 "$log" >&2; }
  [ -f "$console" ] && { echo "--- console (last lines):" >&2; tail -n 10 "$console" >&2; }
  exit 1
}

# wait_until SECONDS DESCRIPTION COMMAND...: runs the command every 0.2 s until it succeeds; fails
# at once when the broker or, once known, its execution group's process has ended.
group_pid=""
wait_until() {
  local seconds=$1 what=$2
  local deadline=$((SECONDS + seconds))
  shift 2
  until "$@"; do
    kill -0 "$broker_pid" 2>/dev/null || fail "the broker ended while waiting for $what"
    [ -z "$group_pid" ] || kill -0 "$group_pid" 2>/dev/null ||
      fail "execution group g1 (process $group_pid) ended while waiting for $what"
    [ $SECONDS -lt $deadline ] || fail "waited ${seconds}s for $what"
    sleep 0.2
  done
}

qm() { "$qm_bin" -m "$QMGR" "$@"; }
count_of() { grep -c -- "$1" "$2" 2>/dev/null || true; }
# A pop's event is put under syncpoint: while the node is away the put or the batch's commit fails.
failed_put_line="(MQPUT for '$QUEUE'|MQCMIT of [0-9]+ timer event messages) failed with reason code $MQRC_CONNECTION_BROKEN"
depth() { qm count "$QUEUE" 2>/dev/null; }
answers() { depth >/dev/null; }
depth_above() { local d; d=$(depth) && [ "$d" -gt "$1" ]; }
in_log() { grep -q -- "$1" "$log" 2>/dev/null; }
failed_puts() { grep -cE -- "$failed_put_line" "$console" 2>/dev/null || true; }
failed_puts_above() { [ "$(failed_puts)" -gt "$1" ]; }
group_starts() { count_of "execution group g1 started as process" "$log"; }

echo "== A private AMQP node in $AMQP_SERVER_DIR"
"$AMQP_SERVER" start
mkdir -p "$QMGR_DATA_DIR"
# The settings file holds the node's password: readable by its owner only. Short time-outs so
# that calls fail fast while the node is gone.
(umask 077 && printf 'url = %s\ntimeout_ms = 2000\nretry_ms = 200\n' "$(head -n 1 "$AMQP_SERVER_DIR/url")" \
  >"$QMGR_DATA_DIR/$QMGR.amqp")

cat >"$work/flow.json" <<EOF
{"broker": "AMQPOUTAGE", "queueManager": "$QMGR", "queues": ["IN", "OUT", "$QUEUE"],
 "executionGroups": [{"name": "g1", "flows": [{"name": "ticks", "nodes": [
   {"name": "In", "type": "QueueInput", "attributes": {"queue": "IN", "format": "XML"}},
   {"name": "Tick", "type": "TimerCreateNode",
    "attributes": {"IntervalSeconds": "1", "TimerPopCount": "0", "TimerQueue": "$QUEUE"}},
   {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}}],
  "connections": [{"from": "In", "to": "Tick"}, {"from": "Tick", "to": "Out"}]}]}]}
EOF

echo "== A broker whose timer pops every second onto $QUEUE"
"$broker_bin" --plugin-path "$BUILD_DIR" --log-file "$log" "$work/flow.json" >"$console" 2>&1 &
broker_pid=$!
wait_until 60 "the input node to read IN" in_log "node In: reading IN"
qm put --msgid 01 IN '<Start/>' >/dev/null
wait_until 30 "two timer events" depth_above 1
group_pid=$(sed -n 's/.*execution group g1 started as process \([0-9]*\).*/\1/p' "$log" | head -n 1)
[ -n "$group_pid" ] || fail "the log names no process of execution group g1"

echo "== The node is killed"
"$AMQP_SERVER" kill
wait_until 30 "two puts failing with reason code $MQRC_CONNECTION_BROKEN" failed_puts_above 1
grep -E -- "$failed_put_line" "$console" | head -n 1

echo "== The node is started again"
"$AMQP_SERVER" start
wait_until 60 "the input node to read IN again" in_log "node In: reading IN again"
# The queue may hold events put before the outage; the new ones come on top of them.
wait_until 30 "$QUEUE to answer again" answers
before=$(depth)
wait_until 30 "two timer events after the restart" depth_above $((before + 1))
# Once puts succeed, no more fail.
failures=$(failed_puts)
now=$(depth)
wait_until 30 "two more timer events" depth_above $((now + 1))
[ "$(failed_puts)" -eq "$failures" ] || fail "puts still fail after the node is back"

# The flow still creates timers: a second request starts a timer whose events arrive too (its
# CorrelId is the request's MsgId; qm shows ids with 48 digits).
qm put --msgid 02 IN '<Start/>' >/dev/null
events_of_02() { qm get -a "$QUEUE" 2>/dev/null | grep -q "^CorrelId: *02$(printf '%046d' 0)"; }
wait_until 30 "an event of the timer started after the restart" events_of_02

kill -0 "$group_pid" 2>/dev/null || fail "execution group g1 (process $group_pid) ended"
[ "$(group_starts)" -eq 1 ] || fail "execution group g1 was started $(group_starts) times"
kill -TERM "$broker_pid"
status=0
wait "$broker_pid" || status=$?
broker_pid=""
[ "$status" -eq 0 ] || fail "the broker stopped with status $status"
echo "OK: puts failed with reason code $MQRC_CONNECTION_BROKEN while the node was gone, execution group g1"
echo "(process $group_pid) ran on, and timer events arrived again once the node was back."
