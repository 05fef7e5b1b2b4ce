#!/usr/bin/env bash
# Heartbeat: a named timer with an infinite pop count puts an event every second until a message
# cancels it by its name.
source "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
example_names HEARTBEAT HEARTBEAT.QM

step "Starting the broker on $here/flow.json"
start_broker "$here/flow.json" 2

step "Start the heartbeat: one message on HEARTBEAT.START creates the timer named Heartbeat"
qm put HEARTBEAT.START start >/dev/null
wait_until 10 "the first heartbeat" depth_at_least HEARTBEAT 1
for second in 1 2 3; do
  sleep 1
  echo "  about ${second}s after the first: $(qm count HEARTBEAT) events on HEARTBEAT"
done

step "Stop it: one message on HEARTBEAT.STOP cancels the timer by its name"
qm put HEARTBEAT.STOP stop >/dev/null
wait_until 10 "the stop to be confirmed on HEARTBEAT.STOPPED" depth_at_least HEARTBEAT.STOPPED 1
before=$(qm count HEARTBEAT)
sleep 2.5
after=$(qm count HEARTBEAT)
echo "  $before events when it stopped, $after events 2.5 s later"
[ "$after" -eq "$before" ] || fail "the heartbeat went on after it was cancelled"
[ "$before" -ge 3 ] || fail "only $before heartbeats in more than three seconds"

step "One of the events"
qm get HEARTBEAT | sed 's/^/  /'
echo
echo "OK: the heartbeat popped every second until it was cancelled."
