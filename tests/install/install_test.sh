#!/usr/bin/env bash
# Installs the build to a temporary prefix, builds a node plug-in of its own against the installed
# package (find_package(TimerNodes), and the pkg-config file), and runs a flow with that plug-in
# and the installed timer nodes (from the default plug-in folder) through the installed broker.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ $# -ne 1 ]; then sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/timer-install-test.XXXXXX)
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && { kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; }
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/broker.log" ] && tail -n 20 "$work/broker.log" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/broker bin/qm lib/timernodes/plugins/libtimernodes.so include/broker/cni.h include/qmgr/mqi.h lib/timernodes/libbroker.so \
         lib/cmake/TimerNodes/TimerNodesConfig.cmake lib/pkgconfig/timernodes.pc; do
  [ -e "$prefix/$f" ] || fail "the installation has no $f"
done

# A plug-in of someone else's, with CMake, and compiled once more with the pkg-config flags.
cmake -S "$here/relay" -B "$work/relay" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null || fail "find_package(TimerNodes)"
cmake --build "$work/relay" >/dev/null || fail "building the plug-in against the installed package"
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs timernodes) || fail "pkg-config timernodes"
g++ -std=c++20 -shared -fPIC -o "$work/relay_pc.so" "$here/relay/relay_node.cpp" $flags || fail "building with pkg-config"

export QMGR_DATA_DIR=$work/qm
cat >"$work/flow.json" <<JSON
{"broker": "INSTALLED$$", "queueManager": "INST.QM", "pluginPath": ["relay"],
 "queues": ["IN", "OUT", "EVENTS"],
 "executionGroups": [{"name": "g1", "flows": [{"name": "f", "nodes": [
   {"name": "In", "type": "QueueInput", "attributes": {"queue": "IN", "format": "XML"}},
   {"name": "Relay", "type": "RelayNode"},
   {"name": "Start", "type": "TimerCreateNode",
    "attributes": {"IntervalSeconds": "1", "TimerQueue": "EVENTS", "MessageData": "Root.XML.Order.Id"}},
   {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}}],
  "connections": [{"from": "In", "to": "Relay"}, {"from": "Relay", "to": "Start"}, {"from": "Start", "to": "Out"}]}]}]}
JSON
"$prefix/bin/broker" --check "$work/flow.json" || fail "the installed broker's check"
"$prefix/bin/broker" --log-file "$work/broker.log" "$work/flow.json" >"$work/console.txt" 2>&1 &
broker_pid=$!
qm() { "$prefix/bin/qm" -m INST.QM "$@"; }
wait_for() {  # wait_for WHAT COMMAND...: up to 30 s
  local what=$1 tries=300
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "waited 30 s for $what"
    sleep 0.1
  done
}
wait_for "the input node" grep -q ' reading ' "$work/broker.log"
grep -q "loaded plug-in $prefix/lib/timernodes/plugins/libtimernodes.so" "$work/broker.log" ||
  fail "the timer plug-in was not loaded from the installed plug-in folder"
qm put IN '<Order><Id>A-17</Id></Order>' >/dev/null
count_is() { [ "$(qm count "$1")" -eq "$2" ]; }
wait_for "the message on OUT" count_is OUT 1
wait_for "the timer event" count_is EVENTS 1
qm get EVENTS | grep -q '<TimerEventData><Id>A-17</Id></TimerEventData>' || fail "the timer event's body"
echo "OK: installed, a plug-in built with find_package and pkg-config, a flow run through the installed broker"
