# Shared by the examples' run.sh scripts (sourced, not run): finds the built programs, gives the
# example a private queue-manager folder, starts the broker on the example's flow file, and on exit
# stops the broker and removes the folder (KEEP=1 keeps it, with the broker's log).
set -euo pipefail

examples=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$examples")
build=${BUILD_DIR:-$root/build}
broker_bin="$build/tools/broker/broker"
qm_bin="$build/tools/qm/qm"
for program in "$broker_bin" "$qm_bin"; do
  [ -x "$program" ] || { echo "$program is missing: run scripts/build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/timer-example.XXXXXX)
export QMGR_DATA_DIR="$work/qm"
broker_pid=""

cleanup() {
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  if [ -n "${KEEP:-}" ]; then echo "Kept $work (broker log: $work/broker.log)"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# hold_machine_lock NAME: waits (at most 100 s) for the lock NAME of the whole machine and holds it
# until the script and the broker it started have ended. For what two runs at once would share,
# such as the shared memory of a broker, which the broker's name selects on the machine. The lock
# file stays, so that every run locks the same file.
hold_machine_lock() {
  local file="/tmp/timer-example-$1.lock"
  exec {machine_lock_fd}>>"$file"
  flock -w 100 "$machine_lock_fd" || fail "waited 100s for another run that holds $file"
}

# qm on the example's queue manager ($QMGR).
qm() { "$qm_bin" -m "$QMGR" "$@"; }

step() { printf '\n== %s\n' "$*"; }

fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/broker.log" ] && { echo "--- broker log:" >&2; tail -n 20 "$work/broker.log" >&2; }
  exit 1
}

# wait_until SECONDS DESCRIPTION COMMAND...: runs the command every 0.1 s until it succeeds.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "waited ${seconds}s for $what"
    sleep 0.1
  done
}

depth_at_least() {
  local depth
  depth=$(qm count "$1" 2>/dev/null) || return 1
  [ "$depth" -ge "$2" ]
}
inputs_reading() {
  local reading
  reading=$(grep -c ' reading ' "$work/broker.log" 2>/dev/null) || reading=0
  [ "$reading" -ge "$1" ]
}

# start_broker FLOWFILE INPUT_NODES: checks the flow file, starts the broker, and waits until all
# its input nodes read their queues.
start_broker() {
  "$broker_bin" --check --plugin-path "$build" "$1" || fail "the flow file $1 does not pass the check"
  "$broker_bin" --plugin-path "$build" --log-file "$work/broker.log" "$1" >"$work/console.txt" 2>&1 &
  broker_pid=$!
  wait_until 20 "the broker to start" inputs_reading "$2"
  echo "The broker runs (process $broker_pid); its log is $work/broker.log"
}

# Exit code of an example that cannot run on this machine; the tests count it as skipped.
cannot_run_yet=77

# The 48-digit form of a short hex id, as qm prints it.
full_id() { printf '%s%0*d' "$1" $((48 - ${#1})) 0; }
