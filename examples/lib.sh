# Shared by the examples' run.sh scripts (sourced, not run): finds the built programs, gives the
# example a private queue-manager folder, starts the broker on the example's flow file, and on exit
# stops the broker and removes the folder (KEEP=1 keeps it, with the broker's log).
# From the environment: BUILD_DIR (the build tree), EXAMPLE_BROKER and EXAMPLE_QMGR (the broker's
# and queue manager's names, which the flow files take as ${EXAMPLE_BROKER:-...}; by default the
# example's own names, the broker's with the user's name, so that two people's runs never share a
# broker's shared memory), EXAMPLE_TMPDIR (where the run's folder is made; default /tmp).
set -euo pipefail

examples=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$examples")
build=${BUILD_DIR:-$root/build}
broker_bin="$build/tools/broker/broker"
qm_bin="$build/tools/qm/qm"
for program in "$broker_bin" "$qm_bin"; do
  [ -x "$program" ] || { echo "$program is missing: run scripts/build first" >&2; exit 1; }
done

work=$(mktemp -d "${EXAMPLE_TMPDIR:-/tmp}/timer-example.XXXXXX")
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

# example_names BROKER QMGR: the example's default names, unless the environment gives others.
# Sets QMGR and exports both for the flow file.
example_names() {
  export EXAMPLE_BROKER=${EXAMPLE_BROKER:-$1_$(id -un)}
  export EXAMPLE_QMGR=${EXAMPLE_QMGR:-$2}
  QMGR=$EXAMPLE_QMGR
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

# With EXAMPLE_AMQP_URL_FILE naming a file that holds an amqp:// URL, the example's queue manager
# keeps its queues on that AMQP broker, under a queue-name prefix of this run's own, instead of in
# SQLite. The settings file holds the URL's password, so only its owner may read it.
use_amqp_if_asked() {
  [ -n "${EXAMPLE_AMQP_URL_FILE:-}" ] || return 0
  local url
  url=$(head -n 1 "$EXAMPLE_AMQP_URL_FILE") || fail "cannot read EXAMPLE_AMQP_URL_FILE ($EXAMPLE_AMQP_URL_FILE)"
  mkdir -p "$QMGR_DATA_DIR"
  (umask 077 && printf 'url = %s\nprefix = example%s.\n' "$url" "$$" >"$QMGR_DATA_DIR/$QMGR.amqp")
  echo "The queue manager $QMGR keeps its queues on the AMQP broker of $EXAMPLE_AMQP_URL_FILE"
}

# start_broker FLOWFILE INPUT_NODES: checks the flow file, starts the broker, and waits until all
# its input nodes read their queues.
start_broker() {
  use_amqp_if_asked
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
