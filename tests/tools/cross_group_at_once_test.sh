#!/usr/bin/env bash
# Starts two runs of the cross-group example at the same moment and expects both to pass. Both
# runs' brokers have the same name (CROSSGROUP_ and the user's name), so they would share one Broker segment and one run's
# TimerCreate (same MsgId and CorrelId) would replace the other's timers, which then never pop;
# the example's machine lock has to make them take turns. Usage: cross_group_at_once_test.sh
# EXAMPLES-DIR (BUILD_DIR names the build tree, as for the example itself).
set -uo pipefail
example="$1/cross-group/run.sh"
out=$(mktemp -d /tmp/cross-group-at-once.XXXXXX)
trap 'rm -rf "$out"' EXIT

"$example" >"$out/1.txt" 2>&1 &
first=$!
"$example" >"$out/2.txt" 2>&1 &
second=$!
status1=0; wait "$first" || status1=$?
status2=0; wait "$second" || status2=$?

if [ "$status1" = 77 ] && [ "$status2" = 77 ]; then
  cat "$out/1.txt"
  exit 77
fi
failed=0
for run in 1 2; do
  status_var="status$run"
  if [ "${!status_var}" != 0 ]; then
    echo "FAILED: run $run of the example ended with status ${!status_var}:"
    sed 's/^/  /' "$out/$run.txt"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "OK: both runs passed"
exit "$failed"
