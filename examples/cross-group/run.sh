#!/usr/bin/env bash
# Cross-group cancel: timers created in the execution group "creator" are cancelled by replies
# that the execution group "canceller" (another process) receives. Both nodes use Broker scope, so
# the timers live in the broker's shared storage.
source "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
example_names CROSSGROUP CROSSGROUP.QM
# The broker's shared memory is its name's on the whole machine: one run of this example at a time.
hold_machine_lock "$EXAMPLE_BROKER"

if ! "$broker_bin" --check --plugin-path "$build" "$here/flow.json" 2>"$work/check.txt"; then
  if grep -q 'message 19 of' "$work/check.txt"; then
    echo "The broker's shared storage (TimerScope Broker), which this example needs, cannot be attached here:"
    sed 's/^/  /' "$work/check.txt"
    exit "$cannot_run_yet"
  fi
  fail "$(cat "$work/check.txt")"
fi

step "Starting the broker on $here/flow.json: two execution groups, two processes"
start_broker "$here/flow.json" 2
grep -E 'execution group .* started as process' "$work/broker.log" | sed 's/^/  /'

step "Requests 01 and 02 reach the creator group, which starts a 5-second Broker-scope timer for each
   and passes them on to the service's queue XG.SERVICE"
qm put --msgid 01 XG.REQUEST "<Request><Customer>Alice</Customer></Request>" >/dev/null
qm put --msgid 02 XG.REQUEST "<Request><Customer>Bob</Customer></Request>" >/dev/null
wait_until 20 "the requests on XG.SERVICE" depth_at_least XG.SERVICE 2

step "A reply to 01 reaches the canceller group, which cancels the timer the other process made"
qm put --correlid 01 XG.REPLY "<Reply><Status>done</Status></Reply>" >/dev/null
wait_until 20 "the reply on XG.ANSWERED" depth_at_least XG.ANSWERED 1
qm get -a XG.ANSWERED | grep -E '^(CorrelId|<)' | sed 's/^/  /'

step "Request 02 got no reply: its timer pops"
wait_until 15 "the timeout event" depth_at_least XG.TIMEOUT 1
sleep 1  # room for a second event, which must not come
events=$(qm get -a XG.TIMEOUT)
echo "$events" | sed 's/^/  /'
[ "$(echo "$events" | grep -c '^CorrelId:')" -eq 1 ] || fail "expected exactly one timeout event"
echo "$events" | grep -q "^CorrelId: *$(full_id 02)" || fail "the timeout event is not for request 02"
echo
echo "OK: the timer created in one execution group was cancelled from the other."
