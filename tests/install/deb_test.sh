#!/usr/bin/env bash
# Builds the Debian package of the build (cpack -G DEB), checks its contents and dependencies,
# installs it into a dpkg root of the test's own (never the machine's: other test runs may be
# using it), checks that the installed broker finds the timer plug-in without a plug-in path, and
# removes the package again.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ $# -ne 1 ]; then sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/timer-deb-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/bootstrap installs it)"; exit 77; }
done

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.txt" 2>&1) || { cat "$work/cpack.txt" >&2; fail "cpack -G DEB"; }
deb=$(ls "$work"/package/timernodes_*.deb)

contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/broker ./usr/bin/qm ./usr/lib/timernodes/plugins/libtimernodes.so ./usr/lib/timernodes/libbroker.so \
         ./usr/include/broker/cni.h ./usr/include/qmgr/mqi.h ./usr/lib/cmake/TimerNodes/TimerNodesConfig.cmake \
         ./usr/lib/pkgconfig/timernodes.pc ./usr/share/doc/timernodes/nodes.md; do
  grep -q " $f\$" <<<"$contents" || fail "the package has no $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libsqlite3-0 libexpat1 librabbitmq4 libstdc++6; do
  grep -q "$dependency" <<<"$depends" || fail "Depends ($depends) does not name $dependency"
done

# The private root has no shell to run the package's ldconfig call in, so its scripts run outside
# it, with an ldconfig that does nothing: the machine's loader cache is not the test's to change.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$work/bin"
touch "$root/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ldconfig"
chmod +x "$work/bin/ldconfig"
dpkg_root() {
  PATH="$work/bin:$PATH" dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
    --log=/dev/null "$@"
}
dpkg_root -i "$deb" >"$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt" >&2; fail "dpkg -i of the package"; }
dpkg_root -s timernodes | grep -q '^Status: install ok installed' || fail "the package is not installed"

export QMGR_DATA_DIR=$work/qm
cat >"$work/flow.json" <<'JSON'
{"broker": "DEB", "queueManager": "DEB.QM", "queues": ["IN", "EV"],
 "executionGroups": [{"name": "g1", "flows": [{"name": "f", "nodes": [
   {"name": "In", "type": "QueueInput", "attributes": {"queue": "IN"}},
   {"name": "Start", "type": "TimerCreateNode", "attributes": {"TimerQueue": "EV"}}],
  "connections": [{"from": "In", "to": "Start"}]}]}]}
JSON
"$root/usr/bin/broker" --check "$work/flow.json" || fail "the packaged broker does not find the timer nodes by itself"

dpkg_root -r timernodes >/dev/null || fail "dpkg -r of the package"
[ ! -e "$root/usr/bin/broker" ] || fail "removing the package left usr/bin/broker"
echo "OK: $(basename "$deb") builds, depends on $depends, installs, runs and is removed"
