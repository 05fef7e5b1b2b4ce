#!/usr/bin/env bash
# Retry schedule: each job starts a timer that pops every 2 seconds, 3 times; every pop is a retry
# event carrying the job, until the job's acknowledgement cancels the schedule.
source "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
example_names RETRY RETRY.QM

step "Starting the broker on $here/flow.json"
start_broker "$here/flow.json" 2

step "Two jobs arrive on JOB.IN (MsgId 01 and 02); each gets a schedule of 3 retries, 2 seconds apart"
qm put --msgid 01 JOB.IN "<Job><Name>nightly report</Name></Job>" >/dev/null
qm put --msgid 02 JOB.IN "<Job><Name>invoice run</Name></Job>" >/dev/null
wait_until 20 "the jobs on JOB.OUT" depth_at_least JOB.OUT 2

step "The service acknowledges job 01 at once (CorrelId = the job's MsgId): its schedule is cancelled"
qm put --correlid 01 ACK.IN "<Ack/>" >/dev/null
wait_until 20 "the acknowledgement" depth_at_least ACK.OUT 1

step "Job 02 is never acknowledged: three retry events come on RETRY, about 2, 4 and 6 seconds on"
wait_until 20 "three retry events" depth_at_least RETRY 3
sleep 3  # room for a fourth event, which must not come
events=$(qm get -a RETRY)
echo "$events" | grep -E '^(CorrelId|PutTime|<)' | sed 's/^/  /'

count=$(echo "$events" | grep -c '^CorrelId:')
[ "$count" -eq 3 ] || fail "expected 3 retry events, got $count"
[ "$(echo "$events" | grep -c "^CorrelId: *$(full_id 02)")" -eq 3 ] || fail "not every retry event is job 02's"
echo "$events" | grep -q '<TimerEventData><Job><Name>invoice run</Name></Job></TimerEventData>' ||
  fail "the retry events do not carry job 02"

step "A late acknowledgement of 02 finds no schedule left: ACK.LATE"
qm put --correlid 02 ACK.IN "<Ack/>" >/dev/null
wait_until 20 "the late acknowledgement" depth_at_least ACK.LATE 1
echo
echo "OK: the unacknowledged job got exactly 3 retries carrying the job, the acknowledged one none."
