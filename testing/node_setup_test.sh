#!/usr/bin/env bash
# The phone's road through a new device, as the README's "Set up the node"
# walks it, on scripts/run-node with the programs already built: the node
# starts unregistered and not set up; the phone (bin/blephone) runs the
# handshake, reads the status, sets the WAN (refused while online), registers
# the device; the cloud's wireless-network command completes the set-up; the
# local HTTP API then reports the registered device and refuses what only a
# new device may do; a factory reset makes it a new device again, which
# registers once more.
# With --readme-road, the README's road in its own order instead: every
# command line of the node that README.md shows (its indented lines that
# start with the node's bin/, or set or use a shell variable of such a
# line; continued lines joined) runs as pasted on the fresh node, from the
# top to the bottom, and ends with status 0; a request line answers 2xx or
# the status its comment names. Between lines it waits only where the
# README says to: for the BLE line before the phone's first line and after
# a factory reset, for the end of set-up after the cloud's network command.
# It prints each line's exit status. README is the file whose road runs
# (SOURCE_DIR/README.md by default).
#   node_setup_test.sh [--readme-road[=README]] SOURCE_DIR BUILD_DIR
set -uo pipefail
readme=""
case "${1:-}" in
  --readme-road) readme="$2/README.md"; shift ;;
  --readme-road=*) readme="$(readlink -f "${1#*=}")"; shift ;;
esac
source_dir="$1"
build_dir="$2"
# shellcheck source=testing/output-checks
source "$source_dir/testing/output-checks"

if ! command -v busctl >/dev/null || ! command -v curl >/dev/null; then
  # The node sets its WAN online and the cloud sends its commands with
  # busctl; the local API is reached with curl.
  [ "${CI:-}" = true ] && { echo "FAIL: busctl or curl is missing" >&2; exit 1; }
  echo "SKIP: busctl or curl is missing"
  exit 77
fi

work="$(mktemp -d /tmp/apnstXXXXXX)"
export TMPDIR="$work"
out="$work/out"
road="$work/road"
node=""
cleanup() {
  if [ -n "$node" ]; then
    kill -TERM -- "-$node" 2>/dev/null
    wait "$node" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -s "$road" ] && { echo "the README's road so far:" >&2; cat "$road" >&2; }
  local log
  for log in "$work"/apnode*/log/node.log; do
    [ -f "$log" ] && { echo "node.log:" >&2; tail -n 30 "$log" >&2; }
  done
  for log in "$work"/apnode*/log/flockwarden.log; do
    [ -f "$log" ] && { echo "flockwarden.log:" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# Waits up to 120 s until the command succeeds.
eventually() {
  local deadline=$((SECONDS + 120))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

setsid "$source_dir/scripts/run-node" --no-build --build-dir="$build_dir" \
  >"$out" 2>&1 &
node=$!
up() {
  kill -0 "$node" 2>/dev/null || fail "the node ended while starting: $(cat "$out")"
  grep -q "The node is up" "$out"
}
deadline=$((SECONDS + 240))
until up; do
  ((SECONDS < deadline)) || fail "the node did not come up within 240 s"
  sleep 0.1
done
root="$(echo "$work"/apnode*)"
[ -d "$root" ] || fail "no node root under $work"
bin="$root/bin"
# The LAN's listener, on port 80 of the LAN address as on a device.
listener="$(sed -n 's/.*Serving http on \([0-9.]*:[0-9]*\)$/\1/p' \
  "$root/log/webrouter.log")"
listener="${listener%%$'\n'*}"
[ "$listener" = 192.168.86.1:80 ] ||
  fail "the LAN's listener is '$listener', not 192.168.86.1:80"
api="http://192.168.86.1/api/v1"

# GET PATH, POST PATH BODY: the HTTP status, a space and the body.
request() {
  local answer
  answer="$("$bin/curl" -s -w ' %{http_code}' "$@" | tr -d '\0')"
  echo "${answer##* } ${answer% *}"
}
get() { request "$api/$1"; }
post() { request -H 'X-XSRF-Protection: 1' -d "$2" "$api/$1"; }
setup_completed() {  # true|false
  output_has "boolean $1" "$bin/dbus-send" --print-reply \
    --dest=org.salvetto.ap.Controller /org/salvetto/ap/Controller/Configuration \
    org.salvetto.ap.Controller.Configuration.GetSetupCompleted 2>/dev/null
}
tessaly_record() {
  "$bin/dbus-send" --print-reply --dest=org.quorvane.ap.Testing.Fakes \
    /org/quorvane/ap/Testing/Fakes org.quorvane.ap.Testing.Fakes.GetRecord \
    string:tessaly
}
device_id_is() {  # ID ("" for none), as the phone reads it
  [ "$("$bin/blephone" read DeviceId 2>/dev/null)" = "DeviceId: $1" ]
}
wan_online() {  # true|false
  local state=idle
  [ "$1" = true ] && state=online
  "$bin/busctl" call org.salvetto.plovenix \
    /org/quorvane/ap/Testing/Fakes/Plovenix \
    org.quorvane.ap.Testing.Fakes.Plovenix SetProperty osvb / \
    ConnectionState s "$state" true >/dev/null ||
    fail "the connection manager's state could not be set"
}
# The README's road, in its order (--readme-road).
# The README's command lines of the node, with the node's root as $R.
road_lines() {
  sed -n 's/^    //p' "$readme" |
    sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed 's/^ *//' |
    grep -E '^(\$R|/tmp/apnodeXXXXXX)/bin/|^[a-z_]+="\$R/bin/|^\$[a-z_]+ ' |
    sed 's|/tmp/apnodeXXXXXX/|$R/|g'
}
# The node prints a line each time the group manager opens its BLE service:
# once after the start, once more after each factory reset.
ble_lines_wanted=1
ble_line_came() {
  (($(grep -c '^The BLE set-up service is open' "$out") >= ble_lines_wanted))
}
status_answers() { [ "$(get status | cut -d' ' -f1)" = 200 ]; }
sounds() {
  local played="$root/var/run/sonvere/played"
  if [ -f "$played" ]; then wc -l <"$played"; else echo 0; fi
}
more_sounds_than() { (($(sounds) > $1)); }
# A wait of the road that fails counts as a failed line, and the road goes
# on.
failed=0
awaited() {  # what is awaited, the command that says it came
  local what="$1"
  shift
  eventually "$@" && return 0
  echo "    FAILED: $what" >>"$road"
  failed=$((failed + 1))
  return 1
}
readme_road() {
  local lines line number=0 variables="" command status http verdict
  local expected sounds_before=0
  # What curl answered, on its standard error after whatever it wrote there.
  local answered="-sS -w '%{stderr}\\nanswered %{http_code}\\n'"
  lines="$(road_lines)"
  (($(wc -l <<<"$lines") >= 30)) ||
    fail "too few command lines of the node in $readme: $lines"
  mkdir "$work/cwd"
  while IFS= read -r line; do
    number=$((number + 1))
    case "$line" in
      *'/bin/blephone '*) awaited "the BLE line, within 120 s" ble_line_came ;;
      *_configurePrimaryPskNetwork*) sounds_before="$(sounds)" ;;
    esac
    command="$line"
    case "$line" in
      *'/bin/curl '*) command="${line/\/bin\/curl /\/bin\/curl $answered }" ;;
    esac
    (cd "$work/cwd" && R="$root" bash -c "$variables$command") \
      </dev/null >"$work/line.out" 2>"$work/line.err"
    status=$?
    http=""
    verdict=ok
    ((status == 0)) || verdict=FAILED
    case "$line" in
      *'/bin/curl '*)
        http="$(sed -n 's/^answered \([0-9]*\)$/\1/p' "$work/line.err" | tail -n 1)"
        expected="$(sed -n 's/.*# *\([1-5][0-9][0-9]\)\( .*\)\{0,1\}$/\1/p' <<<"$line")"
        if [ -n "$expected" ]; then
          [ "$http" = "$expected" ]
        else
          [[ $http == 2[0-9][0-9] ]]
        fi || verdict="FAILED (not ${expected:-2xx})"
        http=" HTTP $http" ;;
    esac
    printf '%2d: exit %s%s %s: %s\n' "$number" "$status" "$http" "$verdict" \
      "$line" >>"$road"
    if [ "$verdict" != ok ]; then
      failed=$((failed + 1))
      { head -c 600 "$work/line.out"; tail -n 5 "$work/line.err"; } |
        sed 's/^/      /' >>"$road"
    fi
    case "$line" in [a-z]*=*) variables+="$line"$'\n' ;; esac
    # The README's waits: the end of set-up (and its sound) after the
    # cloud's network; after a factory reset, the BLE line again, by when
    # the restarted daemons answer.
    case "$line" in
      *_configurePrimaryPskNetwork*)
        awaited "the end of set-up, within 120 s" setup_completed true &&
          awaited "the sound of the end of set-up, within 120 s" \
            more_sounds_than "$sounds_before" ;;
      *--factory_reset*)
        ble_lines_wanted=$((ble_lines_wanted + 1))
        awaited "the BLE line again, within 120 s" ble_line_came &&
          awaited "set-up mode, within 120 s" setup_completed false &&
          awaited "the status, within 120 s" status_answers ;;
    esac
  done <<<"$lines"
  ((failed == 0)) ||
    fail "$failed of the README's $number lines failed in its order"
  cat "$road"
  echo "the README's $number command lines of the node ran in its order"
}
stop_node() {
  local status
  kill -TERM -- "-$node"
  wait "$node"
  status=$?
  node=""
  [ "$status" = 0 ] || fail "the node stopped with status $status"
}
if [ -n "$readme" ]; then
  readme_road
  stop_node
  exit 0
fi

setup_ssid="$("$bin/provisread" --ssid)" || fail "provisread --ssid failed"
setup_psk="$("$bin/provisread" --psk)" || fail "provisread --psk failed"

# A new device, which offers what only a new device may: the set-up
# network's credentials and the attestation of its identity.
new_device() {  # what the check follows
  setup_completed false || fail "$1: set-up counts as complete"
  local answer
  answer="$(get 'status?type=setupNetwork')"
  [ "$answer" = "200 {\"setupNetwork\":{\"psk\":\"$setup_psk\",\"ssid\":\"$setup_ssid\"}}" ] ||
    fail "$1: status?type=setupNetwork answered '$answer'"
  answer="$(get get-endorsement-information)"
  [ "${answer%% *}" = 200 ] ||
    fail "$1: get-endorsement-information answered '$answer'"
  answer="$("$bin/blephone" read DeviceId)" && [ "$answer" = "DeviceId: " ] ||
    fail "$1: the phone read '$answer' as the device id"
  [ ! -e "$root/var/lib/tessaly/device_reg_info" ] ||
    fail "$1: the cloud daemon keeps a registration"
}
# A new device takes a ticket over BLE.
register() {  # ticket
  local answer
  answer="$("$bin/blephone" notify RegisterDeviceStatus \
    write RegisterDevice "$1" wait RegisterDeviceStatus 2)" ||
    fail "registration with $1: $answer"
  grep -qx "RegisterDeviceStatus notified: 01 02" <<<"$answer" ||
    fail "registration with $1 notified: $answer"
  output_has "\"RegisterDevice $1\"" tessaly_record ||
    fail "the cloud daemon was not asked to register with $1"
  # The ticket is a credential: the fakes' log (and the syslog it also
  # goes to) shows its length, not the ticket.
  eventually grep -q "tessaly: RegisterDevice ([0-9]*-byte ticket)" \
    "$root/log/fakes.log" || fail "fakes.log does not show the registration"
  ! grep -rqF -- "$1" "$root/log" ||
    fail "the ticket $1 is in the node's logs: $(grep -rF -- "$1" "$root/log")"
  eventually device_id_is fake-device-id ||
    fail "the phone does not read the new device id"
}

# The group manager opens the BLE service a few seconds after its start.
ble_open() { "$bin/blephone" read SetupId >/dev/null 2>&1; }
eventually ble_open || fail "the BLE set-up service did not open"
new_device "a fresh node"

# The handshake with the set-up network's passphrase (what the phone reads
# off the device), then the node's status.
answer="$("$bin/blephone" read SetupId read Status)" ||
  fail "the handshake or the reads failed: $answer"
grep -q "^SetupId: ." <<<"$answer" || fail "no set-up id: $answer"
grep -q "^Status: .*(online: yes, .*WAN address: 198.51.100.7)$" \
  <<<"$answer" || fail "the status is not that of an online node: $answer"
answer="$("$bin/blephone" --secret=not-the-passphrase read Status 2>&1)" &&
  fail "a wrong passphrase passed the handshake: $answer"

# The WAN: an online node refuses it; offline, the static parts are
# collected and applied on the last one, and DHCP comes back the same way.
answer="$("$bin/blephone" write Dhcp)" &&
  fail "the WAN was changed while online: $answer"
wan_online false
answer="$("$bin/blephone" write StaticIp 198.51.100.9 \
  write StaticNetmask 255.255.255.0 write StaticGateway 198.51.100.1)" ||
  fail "the static WAN was refused: $answer"
configuration="$("$bin/setwright" --display)"
grep -q "connection_type: CONNECTION_TYPE_STATIC" <<<"$configuration" &&
  grep -q 'ip_address: "198.51.100.9"' <<<"$configuration" ||
  fail "the static WAN is not in the configuration: $configuration"
"$bin/blephone" write Dhcp >/dev/null || fail "DHCP was refused offline"
output_lacks CONNECTION_TYPE_STATIC "$bin/setwright" --display ||
  fail "the DHCP write left the static WAN"
wan_online true
echo "the phone set the WAN over BLE while the node was offline"

# Registration with the phone's ticket; a second ticket finds the device
# registered (3) and the cloud daemon is not asked.
register setup-ticket
answer="$("$bin/blephone" notify RegisterDeviceStatus \
  write RegisterDevice second-ticket wait RegisterDeviceStatus 3)" ||
  fail "a second registration: $answer"
output_lacks '"RegisterDevice second-ticket"' tessaly_record ||
  fail "a registered device asked the cloud daemon to register again"
setup_completed false || fail "registration alone completed the set-up"

# The cloud sends the network the user chose on the phone: the set-up is
# complete and the radios carry that network.
"$bin/busctl" call org.salvetto.Tessaly /org/quorvane/ap/Testing/Tessaly \
  org.quorvane.ap.Testing.Tessaly AddCommand 'sssa{sv}' setup1 \
  _apConfiguration._configurePrimaryPskNetwork queued 3 \
  _ssid s Hearth _psk s hearth-passphrase _enabled b true >/dev/null ||
  fail "the cloud command could not be added"
eventually setup_completed true || fail "the set-up did not complete"
output_has '"Complete setup1 {}"' tessaly_record ||
  fail "the cloud command did not complete: $(tessaly_record | tail -n 5)"
settings="$root/var/run/ap/controller/settings"
settings_have_network() {
  grep -qx "SETTING_2400_MHZ_SSID='Hearth'" "$settings" &&
    grep -qx "SETTING_PRIMARY_PSK='hearth-passphrase'" "$settings"
}
eventually settings_have_network ||
  fail "the settings do not carry the new network: $(grep SSID "$settings")"
echo "the phone registered the node and the cloud's network completed the set-up"

# Station mode is for a node in set-up mode: a set-up node reports the
# request failed (3), and the phone's wait ends there, not at its limit.
answer="$("$bin/blephone" notify StationModeStatus \
  write StationModeSsid upstairs write StationModePsk upstairs-passphrase \
  wait StationModeStatus 2 2>&1)" &&
  fail "station mode on a set-up node succeeded: $answer"
grep -q "StationModeStatus notified 3, a failure, while waiting for 2" \
  <<<"$answer" || fail "the phone's wait for station mode said: $answer"
echo "the phone's wait ended at the station-mode failure"

# Over HTTP: the registered device's status, and no set-up network,
# attestation or registration any more.
answer="$(get status)"
[ "${answer%% *}" = 200 ] && grep -q '"deviceId":"fake-device-id"' <<<"$answer" &&
  grep -q '"online":true' <<<"$answer" && ! grep -q setupNetwork <<<"$answer" ||
  fail "GET status answered '$answer'"
answer="$(get 'status?type=setupNetwork')"
[ "$answer" = "200 {}" ] || fail "status?type=setupNetwork answered '$answer'"
for path in get-endorsement-information get-attestation-information; do
  answer="$(get "$path")"
  [ "${answer%% *}" = 403 ] && grep -q "Device is registered" <<<"$answer" ||
    fail "GET $path on a registered device answered '$answer'"
done
answer="$(post register-device '{"displayName":"Hall","ticketId":"http-ticket"}')"
[ "${answer%% *}" = 403 ] || fail "register-device answered '$answer'"
echo "the local HTTP API reports the registered, set-up node"

# A factory reset makes it a new device, which can be set up again.
"$bin/setwright" --factory_reset 2>"$work/reset.err" ||
  fail "factory reset failed: $(cat "$work/reset.err")"
# Until the group manager, started again, opens its service, the phone is
# told to try again shortly, as at the node's start: never a bus error about
# the group manager that went, never an abort.
ble_open_or_told() {
  local err status
  err="$("$bin/blephone" read SetupId 2>&1 >/dev/null)"
  status=$?
  [ "$status" = 0 ] && return 0
  grep -q "is not open yet" <<<"$err" ||
    fail "blephone after the factory reset (status $status): $err"
  return 1
}
eventually ble_open_or_told || fail "the BLE set-up service did not open again"
eventually setup_completed false || fail "the factory reset left the set-up"
eventually device_id_is "" || fail "the factory reset left the registration"
new_device "after a factory reset"
register after-reset-ticket
echo "a factory reset made the node a new device, which registered again"

stop_node
