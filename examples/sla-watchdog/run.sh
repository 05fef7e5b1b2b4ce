#!/usr/bin/env bash
# SLA watchdog: each order starts a timer named by its order id; a shipment notice on another
# queue names the order and cancels that timer by name. An order not shipped within 4 seconds
# gives an SLA breach event that carries the whole order.
source "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
example_names SLAWATCH SLAWATCH.QM

step "Starting the broker on $here/flow.json"
start_broker "$here/flow.json" 2

step "Three orders arrive on ORDER.IN; each starts a 4-second timer named by its <Id>"
for id in A-1 A-2 A-3; do
  qm put ORDER.IN "<Order><Id>$id</Id><Customer>customer of $id</Customer></Order>" >/dev/null
  echo "  order $id"
done
wait_until 20 "the orders on ORDER.OUT" depth_at_least ORDER.OUT 3

step "The warehouse ships A-1 and A-3: notices on SHIPPED.IN name the order (no ids needed)"
for id in A-1 A-3; do
  qm put SHIPPED.IN "<Shipped><OrderId>$id</OrderId></Shipped>" >/dev/null
  echo "  shipped $id"
done
qm put SHIPPED.IN "<Shipped><OrderId>Z-9</OrderId></Shipped>" >/dev/null
echo "  shipped Z-9 (an order the watchdog never saw)"
wait_until 20 "the shipment notices" depth_at_least SHIPPED.OUT 2
wait_until 20 "the unknown shipment" depth_at_least SHIPPED.UNKNOWN 1
echo "  SHIPPED.OUT: $(qm count SHIPPED.OUT) notices (their timers cancelled); SHIPPED.UNKNOWN: $(qm count SHIPPED.UNKNOWN)"

step "Four seconds after the orders, A-2's watchdog pops: an SLA breach on SLA.BREACH"
wait_until 15 "the SLA breach" depth_at_least SLA.BREACH 1
sleep 1  # room for a second breach, which must not come
breaches=$(qm get -a SLA.BREACH)
echo "$breaches" | sed 's/^/  /'

count=$(echo "$breaches" | grep -c '^CorrelId:')
[ "$count" -eq 1 ] || fail "expected 1 SLA breach, got $count"
echo "$breaches" | grep -q '<TimerEventData><Order><Id>A-2</Id><Customer>customer of A-2</Customer></Order></TimerEventData>' ||
  fail "the breach does not carry order A-2"
echo
echo "OK: only the order that was not shipped in time (A-2) breached its SLA, and its event carries the order."
