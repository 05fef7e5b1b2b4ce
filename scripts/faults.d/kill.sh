# kill -9 of execution groups while they create and cancel Broker-scope timers (run by
# scripts/faults). Three groups, loaders on each, a random group killed at random moments.
source "$(dirname "$0")/../brokerload.sh"
groups=3 batch=5
start_broker "$groups"
sleep 1
start_free=$(segment_free)
echo "segment free space at the start: $start_free bytes"

for ((g = 0; g < groups; g++)); do
  load_group "$g" "$groups" "$batch" "$SECONDS_RUN" &
  loader_pids+=($!)
done
killed=0 killed_groups=""
gap=$((SECONDS_RUN / (KILLS + 1)))
for ((k = 0; k < KILLS; k++)); do
  sleep "$(awk -v g="$gap" 'BEGIN {srand(); printf "%.1f", g * (0.5 + rand())}')"
  g=$((RANDOM % groups))
  victim=$(group_pid "group$g")
  if kill -9 "$victim" 2>/dev/null; then
    killed=$((killed + 1)) killed_groups+=" $g"
    echo "killed process $victim (group$g)"
  fi
done
for pid in "${loader_pids[@]}"; do wait "$pid" || fail "a loader failed (a group hung?)"; done
loader_pids=()

status=0
check_results "$killed" "$killed_groups" || status=1
restarts=$(grep -c 'started as process' "$work/broker.log")
echo "group starts: $restarts (for $groups groups and $killed kills)"
[ "$restarts" -ge $((groups + killed)) ] || { echo "a killed group was not restarted" >&2; status=1; }

# Unmatched cancels again: those that overtook their create now find it; those of released
# timers find nothing again.
repeated=$(retry_unmatched_cancels "$groups")
echo "cancels sent again: $repeated, of which found a timer: $((repeated - $(depth NOMATCH)))"

# Every timer is done: what the killed processes held must have been taken over and freed.
free_now() { [ "$(segment_free)" = "$start_free" ]; }
if ! (wait_for 60 "the segment's free space to return" free_now); then status=1; fi
echo "segment free space at the end: $(segment_free) bytes"
[ "$status" -eq 0 ] || KEEP=${KEEP:-1}
exit "$status"
