# The event queue full while timers pop (run by scripts/faults): the puts fail with their reason
# in the broker's trace, the broker and its groups keep running, and pops succeed again once the
# queue has room.
source "$(dirname "$0")/../brokerload.sh"
EVENTS_MAX_DEPTH=10
export TIMER_PLUGIN_TRACE="-f $work/trace%P -c -l TRACE_ERROR"  # -c: each line written at once
start_broker 2
puts_short() {  # puts_short FIRST LAST: short timer requests to group 0
  local n
  for ((n = $1; n <= $2; n++)); do qm put --msgid "$(id 1 0 "$n")" SHORT.0 "<T><N>$n</N></T>" >/dev/null; done
}

puts_short 1 20  # 40 events for a queue that holds 10
wait_for 30 "the queue to fill" bash -c "[ \"\$(\"$qm_bin\" -m $QMGR count EVENTS)\" -ge $EVENTS_MAX_DEPTH ]"
sleep $((SHORT_INTERVAL * SHORT_POPS + 2))
full=$(depth EVENTS)
refused=$(cat "$work"/trace* 2>/dev/null | grep -c "MQPUT for 'EVENTS' failed with reason code 3023" || true)
echo "events on the full queue: $full of 40; puts refused with reason 3023 (MQRC_Q_FULL), traced: $refused"
status=0
[ "$full" -eq "$EVENTS_MAX_DEPTH" ] || { echo "the queue holds $full events" >&2; status=1; }
[ "$refused" -ge $((40 - EVENTS_MAX_DEPTH)) ] || { echo "the refused puts were not all traced" >&2; status=1; }
kill -0 "$broker_pid" 2>/dev/null || fail "the broker ended"
for pid in $(group_pids); do kill -0 "$pid" 2>/dev/null || fail "group process $pid ended"; done
echo "the broker and its groups run on"

# Room again: the next timers' events arrive.
qm get -a EVENTS >/dev/null
puts_short 21 23
wait_for 30 "the events after the queue had room" bash -c "[ \"\$(\"$qm_bin\" -m $QMGR count EVENTS)\" -ge 6 ]"
echo "events after the queue had room: $(depth EVENTS) of 6"
exit "$status"
