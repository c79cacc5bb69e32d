#!/usr/bin/env bash
# scripts/run-node brings a node up whose helmsman and vigilard answer on the
# printed bus address, where helmsman publishes its cloud state, and stops it
# cleanly.
#   run_node_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
export AP_BUILD_DIR="$2"

out="$(mktemp /tmp/runnodeXXXXXX)"
# The programs ctest runs from, as built: nothing is installed or rebuilt.
"$source_dir/scripts/run-node" --no-build >"$out" 2>&1 &
node=$!
cleanup() {
  kill -TERM "$node" 2>/dev/null || true
  wait "$node" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

for _ in $(seq 6000); do
  grep -q "The node is up" "$out" && break
  kill -0 "$node" 2>/dev/null || { cat "$out"; exit 1; }
  sleep 0.1
done
grep -q "The node is up" "$out" || { cat "$out"; exit 1; }

address="$(awk '/bus address/ {print $3}' "$out")"
root="$(awk '/filesystem root/ {print $3}' "$out")"
reply="$(DBUS_SYSTEM_BUS_ADDRESS="$address" dbus-send --system --print-reply \
  --dest=org.salvetto.ap.Controller /org/salvetto/ap/Controller/Configuration \
  org.salvetto.ap.Controller.Configuration.GetSetupCompleted)"
echo "$reply"
echo "$reply" | grep -q "boolean false"
reply="$(DBUS_SYSTEM_BUS_ADDRESS="$address" dbus-send --system --print-reply \
  --dest=org.salvetto.ap.Monitor /org/salvetto/ap/Monitor/Manager \
  org.freedesktop.DBus.Properties.Get \
  string:org.salvetto.ap.Monitor.Manager string:WanIdle)"
echo "$reply"
echo "$reply" | grep -q "boolean false"

# helmsman turned the connection manager's WAN facts and the lease file
# into settings.
settings="$root/var/run/ap/controller/settings"
for _ in $(seq 100); do
  grep -q "^SETTING_GROUP_LEAVES='192.168.86.23'" "$settings" && break
  sleep 0.1
done
grep "^SETTING_GROUP_LEAVES=\|^SETTING_WAN_" "$settings"
grep -q "^SETTING_GROUP_LEAVES='192.168.86.23'" "$settings"
grep -q "^SETTING_WAN_INTERFACE='wan0'" "$settings"

# The printed HTTP API answers: portico serves status and the WAN type.
api="$(awk '/local HTTP API/ {print $4}' "$out")"
code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: localhost' "${api}status")"
echo "GET ${api}status: $code"
[ "$code" != 404 ]
wan="$(curl -s -H 'Host: localhost' "${api}wan-configuration")"
echo "GET ${api}wan-configuration: $wan"
[ "$wan" = '{"type":"dhcp"}' ]

# The node published its cloud state at start-up.
state="$(DBUS_SYSTEM_BUS_ADDRESS="$address" dbus-send --system --print-reply \
  --dest=org.quorvane.ap.Testing.Fakes /org/quorvane/ap/Testing/Fakes \
  org.quorvane.ap.Testing.Fakes.GetRecord string:tessaly)"
echo "$state"
echo "$state" | grep -q "UpdateState _apState._blockedStations"

# As root the DNS forwarder serves the node's LAN address in the node's
# network namespace: the printed dig line finds the sample lease.
dig_line="$(sed -n 's/^ *\(ip netns exec .* dig @.*\)$/\1/p' "$out")"
if [ -n "$dig_line" ] && command -v dig >/dev/null; then
  for _ in $(seq 50); do
    answer="$($dig_line +short +time=1 +tries=1 2>/dev/null || true)"
    [ "$answer" = 192.168.86.23 ] && break
    sleep 0.1
  done
  echo "$dig_line: $answer"
  [ "$answer" = 192.168.86.23 ]
fi

kill -TERM "$node"
wait "$node" || true
if [ -e "$root" ]; then
  echo "root $root left behind" >&2
  exit 1
fi
echo "node stopped cleanly"
