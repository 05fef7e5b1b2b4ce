#!/usr/bin/env bash
# Request/reply with a timeout: five requests start a timer each, replies come for three of them,
# and the two requests left without a reply produce a timeout event each.
source "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
example_names EXAMPLE EXAMPLE.QM

step "Starting the broker on $here/flow.json"
start_broker "$here/flow.json" 2

customers=(Alice Bob Carol Dave Erin)
step "The client sends five requests to REQUEST.IN (MsgId 01 to 05)"
for i in 0 1 2 3 4; do
  id=0$((i + 1))
  qm put --msgid "$id" REQUEST.IN "<Request><Customer>${customers[$i]}</Customer><Item>order $((i + 1))</Item></Request>" >/dev/null
  echo "  request $id from ${customers[$i]}"
done

step "The TimerCreate node started a 5-second timer for each and passed it on to REQUEST.OUT"
wait_until 20 "the requests on REQUEST.OUT" depth_at_least REQUEST.OUT 5
qm get -a REQUEST.OUT | grep -E '^(MsgId|<)' | sed 's/^/  /'

step "The service answers requests 01, 02 and 04 on REPLY.IN (CorrelId = the request's MsgId)"
for id in 01 02 04; do
  qm put --correlid "$id" REPLY.IN "<Reply><Status>shipped</Status></Reply>" >/dev/null
  echo "  reply to $id"
done
wait_until 20 "the replies on REPLY.OUT" depth_at_least REPLY.OUT 3
step "The TimerCancel node cancelled their timers and passed the replies on to REPLY.OUT"
qm get -a REPLY.OUT | grep -E '^(CorrelId|<)' | sed 's/^/  /'

step "Five seconds after the requests, the timers of 03 and 05 pop: timeout events on TIMEOUT"
wait_until 15 "two timeout events" depth_at_least TIMEOUT 2
sleep 1  # room for a third event, which must not come
events=$(qm get -a TIMEOUT)
echo "$events" | sed 's/^/  /'

count=$(echo "$events" | grep -c '^CorrelId:')
[ "$count" -eq 2 ] || fail "expected 2 timeout events, got $count"
for pair in 03:Carol 05:Erin; do
  id=${pair%%:*} customer=${pair#*:}
  echo "$events" | grep -q "^CorrelId: *$(full_id "$id")" || fail "no timeout event with CorrelId $id"
  echo "$events" | grep -q "<TimerEventData>.*$customer.*</TimerEventData>" || fail "no timeout event carries $customer"
done
echo
echo "OK: timeout events came for exactly the requests without a reply (03 and 05), each with its"
echo "request's MsgId as CorrelId and the request's customer in <TimerEventData>."
