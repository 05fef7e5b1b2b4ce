# Shared by scripts/soak and scripts/faults (sourced, not run): a private queue manager and broker
# with N execution groups whose timers are Broker-scope, load that creates timers in one group
# and cancels them from another, and the checks of what came out. Needs the built programs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
broker_bin="$build/tools/broker/broker"
qm_bin="$build/tools/qm/qm"
for program in "$broker_bin" "$qm_bin" "$build/libtimernodes.so"; do
  [ -e "$program" ] || { echo "$program is missing: run scripts/build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/timer-load.XXXXXX)
export QMGR_DATA_DIR="$work/qm"
# A broker name of this run alone, so that its shared segment is not any other broker's.
BROKER="LOAD$$"
QMGR="$BROKER.QM"
broker_pid=""
loader_pids=()

SHORT_INTERVAL=1   # short timers pop twice, a second apart, and are never cancelled
SHORT_POPS=2
LONG_INTERVAL=3600 # long timers never pop within a run; each is cancelled from another group

cleanup() {
  for pid in "${loader_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  if [ -n "${KEEP:-}" ]; then echo "kept $work (broker log: $work/broker.log)"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

qm() { "$qm_bin" -m "$QMGR" "$@"; }
fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/broker.log" ] && { echo "--- broker log (last lines):" >&2; tail -n 15 "$work/broker.log" >&2; }
  exit 1
}
depth() { qm count "$1" 2>/dev/null || echo -1; }

# wait_for SECONDS DESCRIPTION COMMAND...: runs the command every 0.2 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 5))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "waited ${seconds}s for $what"
    sleep 0.2
  done
}

# create_flow NAME QUEUE INTERVAL POPS [EXTRA]: a flow whose TimerCreate node takes requests from
# QUEUE; EXTRA are more attributes of the node ("name": "value" pairs).
create_flow() {
  cat <<JSON
    {"name": "$1", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "$2", "format": "XML"}},
      {"name": "Create", "type": "TimerCreateNode", "attributes": {"TimerScope": "Broker",
        "IntervalSeconds": "$3", "TimerPopCount": "$4", "TimerQueue": "EVENTS"${5:+, $5}}},
      {"name": "Created", "type": "QueueOutput", "attributes": {"queue": "CREATED"}},
      {"name": "Failed", "type": "QueueOutput", "attributes": {"queue": "FAILED"}}],
     "connections": [{"from": "In", "to": "Create"}, {"from": "Create", "terminal": "out", "to": "Created"},
                     {"from": "Create", "terminal": "failure", "to": "Failed"}]},
JSON
}

# write_flow GROUPS: per group g, SHORT.g and LONG.g create timers, CANCEL.g cancels them.
write_flow() {
  local groups=$1 g sep=""
  {
    printf '{"broker": "%s", "queueManager": "%s",\n "queues": [{"name": "EVENTS", "maxDepth": %d}, "CREATED", "CANCELLED", "NOMATCH", "FAILED"' \
      "$BROKER" "$QMGR" "${EVENTS_MAX_DEPTH:-999999}"
    for ((g = 0; g < groups; g++)); do printf ', "SHORT.%d", "LONG.%d", "CANCEL.%d"' "$g" "$g" "$g"; done
    printf '],\n "executionGroups": [\n'
    for ((g = 0; g < groups; g++)); do
      printf '  %s{"name": "group%d", "flows": [\n' "$sep" "$g"
      create_flow Short "SHORT.$g" "$SHORT_INTERVAL" "$SHORT_POPS" '"MessageData": "Root.XML.T"'
      create_flow Long "LONG.$g" "$LONG_INTERVAL" 1
      cat <<JSON
    {"name": "Cancel", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "CANCEL.$g", "format": "XML"}},
      {"name": "Cancel", "type": "TimerCancelNode", "attributes": {"TimerScope": "Broker",
        "MatchOn": "CorrelId=OldMsgId"}},
      {"name": "Cancelled", "type": "QueueOutput", "attributes": {"queue": "CANCELLED"}},
      {"name": "NoMatch", "type": "QueueOutput", "attributes": {"queue": "NOMATCH"}},
      {"name": "Failed", "type": "QueueOutput", "attributes": {"queue": "FAILED"}}],
     "connections": [{"from": "In", "to": "Cancel"}, {"from": "Cancel", "terminal": "out", "to": "Cancelled"},
                     {"from": "Cancel", "terminal": "noMatch", "to": "NoMatch"},
                     {"from": "Cancel", "terminal": "failure", "to": "Failed"}]}]}
JSON
      sep=","
    done
    printf ' ]\n}\n'
  } >"$work/flow.json"
}

inputs_reading() {
  local n
  n=$(grep -c ' reading ' "$work/broker.log" 2>/dev/null) || n=0
  [ "$n" -ge "$1" ]
}

# start_broker GROUPS: writes the flow file, checks it, starts the broker and waits for every input.
start_broker() {
  write_flow "$1"
  "$broker_bin" --check --plugin-path "$build" "$work/flow.json" >"$work/check.txt" 2>&1 ||
    fail "the flow file does not pass the check: $(cat "$work/check.txt")"
  "$broker_bin" --plugin-path "$build" --log-file "$work/broker.log" "$work/flow.json" >"$work/console.txt" 2>&1 &
  broker_pid=$!
  wait_for 60 "the broker to start" inputs_reading $((3 * $1))
}

# The current process of each execution group (the last one started for it).
group_pids() {
  grep -E 'execution group group[0-9]+ started as process' "$work/broker.log" |
    sed -E 's/.*execution group (group[0-9]+) started as process ([0-9]+).*/\1 \2/' |
    awk '{pid[$1] = $2} END {for (g in pid) print pid[g]}'
}

# The current process of one execution group.
group_pid() {
  grep -E "execution group $1 started as process" "$work/broker.log" | tail -n 1 | sed -E 's/.* process ([0-9]+).*/\1/'
}

# Every process that ran an execution group of this broker, restarted ones included.
all_group_pids() {
  grep -E 'execution group group[0-9]+ started as process' "$work/broker.log" | sed -E 's/.* process ([0-9]+).*/\1/'
}

# The free bytes of the heap in this broker's shared segment (the one a group process created),
# read from its heap control block: "XSTH" at offset 496, the free total 24 bytes further on.
segment_free() {
  local pids
  pids=$(all_group_pids | tr '\n' ' ')
  ipcs -m -p | awk -v pids=" $pids" 'NR > 3 && index(pids, " " $3 " ") {print $1}' | head -n 1 |
    python3 -c '
import ctypes, struct, sys
ids = sys.stdin.read().split()
if not ids: sys.exit("no shared segment of this broker")
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
address = libc.shmat(int(ids[0]), None, 0o10000)  # SHM_RDONLY
if address in (None, ctypes.c_void_p(-1).value): sys.exit("cannot attach the segment")
heap = ctypes.string_at(address + 496, 28)
if heap[:4] != b"XSTH": sys.exit("no heap at offset 496 of the segment")
print(struct.unpack_from("=I", heap, 24)[0])
libc.shmdt(ctypes.c_void_p(address))'
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# id KIND GROUP N: a MsgId of 24 bytes (48 hex digits) of this run; KIND 1 short, 2 long.
id() { printf '%d%02d%09d' "$1" "$2" "$3"; }

# load_group G GROUPS BATCH SECONDS: for SECONDS, puts BATCH short and BATCH long timer requests
# to group G, and to the next group the cancels of the long timers of two batches back, once
# group G has taken every request put so far (a cancel must not overtake its create). Records
# the ids it used in $work/ids.G.
load_group() {
  local g=$1 groups=$2 batch=$3 seconds=$4 n=0 i end previous=() older=()
  local other=$(((g + 1) % groups))
  end=$((SECONDS + seconds))
  : >"$work/ids.$g"
  while [ "$SECONDS" -lt "$end" ]; do
    local longs=()
    for ((i = 0; i < batch; i++)); do
      n=$((n + 1))
      qm put --msgid "$(id 1 "$g" "$n")" "SHORT.$g" "<T><N>$n</N></T>" >/dev/null
      qm put --msgid "$(id 2 "$g" "$n")" "LONG.$g" "<T><N>$n</N></T>" >/dev/null
      echo "short $(id 1 "$g" "$n")" >>"$work/ids.$g"
      echo "long $(id 2 "$g" "$n")" >>"$work/ids.$g"
      longs+=("$(id 2 "$g" "$n")")
    done
    wait_for 60 "group $g to take its requests" taken "$g"
    for i in "${older[@]}"; do qm put --correlid "$i" "CANCEL.$other" "<Cancel/>" >/dev/null; done
    older=("${previous[@]}")
    previous=("${longs[@]}")
    sleep 0.2
  done
  # The last two batches' cancels, once their creates are surely done.
  wait_for 60 "group $g to take its requests" taken "$g"
  sleep 1
  for i in "${older[@]}" "${previous[@]}"; do qm put --correlid "$i" "CANCEL.$other" "<Cancel/>" >/dev/null; done
}

# Group G has taken every timer request put to it (nothing left, nothing in a unit of work).
taken() { qm list | awk -v q="LONG.$1" '$1 == q {exit !($3 == 0 && $5 == 0)}'; }

all_inputs_drained() {
  local q
  for q in $(qm list 2>/dev/null | awk '{print $1}' | grep -E '^(SHORT|LONG|CANCEL)\.'); do
    [ "$(depth "$q")" -eq 0 ] || return 1
  done
}

# The figures of a run: every short timer popped exactly its pop count, every long one was
# cancelled once and never popped, nothing failed. Prints them; returns 1 when something is off.
# Arguments: the number of processes killed during the run, and the numbers of the groups that
# were killed (space-separated). A killed process's timers are released by the group's next
# process, as designed, so those groups' missing events and unmatched cancels are counted apart.
check_results() {
  local killed=$1 killed_groups=" ${2:-} " expected_events
  cat "$work"/ids.* >"$work/ids"
  local shorts longs
  shorts=$(grep -c '^short' "$work/ids" || true)
  longs=$(grep -c '^long' "$work/ids" || true)
  expected_events=$((shorts * SHORT_POPS))
  wait_for 120 "the queues to drain" all_inputs_drained
  local wanted=$expected_events
  [ "$killed" -gt 0 ] && wanted=1  # the released timers' events never come
  wait_for "${EVENT_WAIT:-120}" "the timer events" bash -c "[ \"\$(\"$qm_bin\" -m $QMGR count EVENTS)\" -ge $wanted ]"
  # Room for the last pops, and for events that should not come.
  sleep $((SHORT_INTERVAL * SHORT_POPS + 2))
  qm get -a EVENTS | awk '/^CorrelId:/ {print $2}' | sort | uniq -c | awk '{print $2, $1}' >"$work/events"
  qm get -a CANCELLED | awk '/^CorrelId:/ {print $2}' | sort | uniq -c | awk '{print $2, $1}' >"$work/cancelled"
  local failed created
  failed=$(depth FAILED)
  created=$(depth CREATED)
  # Per id: events wanted (short: its pop count, long: none) against events and cancels seen.
  local figures
  figures=$(awk -v pops="$SHORT_POPS" -v killedGroups="$killed_groups" -v groups="$(ls "$work"/ids.* | wc -l)" '
    function pad(s) { while (length(s) < 48) s = s "0"; return s }
    FILENAME ~ /ids$/ { kind[pad($2)] = $1; next }
    FILENAME ~ /events$/ { events[$1] = $2; next }
    FILENAME ~ /cancelled$/ { cancels[$1] = $2; next }
    END {
      for (k in kind) {
        e = (k in events) ? events[k] : 0
        missing = 0
        if (kind[k] == "short") { popped += e; if (e < pops) missing = 1; if (e > pops) dup++ }
        else { c = (k in cancels) ? cancels[k] : 0; cancelled += (c > 0); if (c == 0) missing = 1;
               if (c > 1 || e > 0) dup++ }
        # A long timer is also touched by the group its cancel went to: a cancel that group took
        # and then died before committing has its output rolled back, and the repeated message
        # finds the timer already gone.
        g = substr(k, 2, 2) + 0
        touched = index(killedGroups, " " g " ") || (kind[k] == "long" && index(killedGroups, " " (g + 1) % groups " "))
        if (missing) { if (touched) released++; else lost++ }
      }
      for (k in events) if (!(k in kind)) dup++
      printf "%d %d %d %d %d\n", popped, cancelled, released, lost, dup
    }' "$work/ids" "$work/events" "$work/cancelled")
  read -r popped cancelled released lost duplicated <<<"$figures"
  echo "processes killed: $killed"
  echo "timers created: $((shorts + longs)) (creates acknowledged: $created)"
  echo "timers cancelled: $cancelled"
  echo "timer events: $popped"
  [ "$killed" -gt 0 ] && echo "timers released with a killed process, or cancelled by one that died before committing: $released"
  local nomatch
  nomatch=$(depth NOMATCH)
  echo "cancels that found no timer: $nomatch"
  echo "failures: $failed"
  echo "duplicated: $duplicated"
  echo "lost: $lost"
  # Without kills every cancel comes after its create; with kills a restarted group's backlog
  # can be created after its cancel went by (see retry_unmatched_cancels).
  [ "$lost" -eq 0 ] && [ "$duplicated" -eq 0 ] && [ "$failed" -eq 0 ] && { [ "$killed" -gt 0 ] || [ "$nomatch" -eq 0 ]; }
}

# Sends the cancels that found no timer once more, as a client would; prints how many. A cancel
# overtakes its create when the creating group was down while the cancel went to another group.
retry_unmatched_cancels() {
  local groups=$1 n=0 correlid g
  for correlid in $(qm get -a NOMATCH | awk '/^CorrelId:/ {print $2}'); do
    g=$(( (10#${correlid:1:2} + 1) % groups ))
    qm put --correlid "$correlid" "CANCEL.$g" "<Cancel/>" >/dev/null
    n=$((n + 1))
  done
  wait_for 60 "the repeated cancels" all_inputs_drained
  echo "$n"
}
