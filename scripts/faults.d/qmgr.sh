# The queue manager gone while an execution group starts (run by scripts/faults): its store is
# moved away and group 0 killed, so that its next processes find no queue manager. MQCONN fails,
# the broker logs message 6 for the alarm thread, the group is started again with a back-off, and
# once the store is back the group connects and its timers pop.
source "$(dirname "$0")/../brokerload.sh"
start_broker 2
store="$QMGR_DATA_DIR/$QMGR.qm"
mkdir "$work/aside"
mv "$store"* "$work/aside/"
mkdir "$store"  # in the store's place: no queue manager can be opened there
kill -9 "$(group_pid group0)"
alarm_failures() { grep -c 'KELPIE_timer 6 "Alarm thread failed to initialise.*MQCONN' "$work/broker.log" || true; }
logged_6() { [ "$(alarm_failures)" -gt 0 ]; }
wait_for 30 "message 6 in the broker log" logged_6
echo "while the queue manager was gone: message 6 logged $(alarm_failures) times"
grep -m 1 'KELPIE_timer 6' "$work/broker.log" | sed -E 's/^.*(KELPIE_timer 6 "[^"]*").*/  \1/'
echo "group starts so far: $(grep -c 'execution group group0 started as process' "$work/broker.log")"

rmdir "$store"
mv "$work/aside/"* "$QMGR_DATA_DIR/"
reading_again() { [ "$(grep -c 'group0\[.*reading SHORT.0' "$work/broker.log")" -ge 2 ]; }
wait_for 60 "group 0 to read its queues again" reading_again
echo "the queue manager is back: group 0 reads its queues again"
qm put --msgid "$(id 1 0 1)" SHORT.0 "<T><N>1</N></T>" >/dev/null
wait_for 30 "the timer's events" bash -c "[ \"\$(\"$qm_bin\" -m $QMGR count EVENTS)\" -ge $SHORT_POPS ]"
echo "a timer created afterwards popped: $(depth EVENTS) events"
kill -0 "$broker_pid" 2>/dev/null || fail "the broker ended"
