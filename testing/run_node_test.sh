#!/usr/bin/env bash
# scripts/run-node as its user meets it, run without a terminal on the
# programs already built: SIGINT and SIGTERM to its process group stop it
# cleanly every time (no program left, root removed);
# the daemons answer; a daemon killed with SIGKILL is started again and serves the last applied
# configuration; a factory reset through the node's own tool brings the
# controller back in set-up mode while the node keeps running; the
# monitor's throughput test of a station is answered by the throughput probe;
# every program of the node runs in the node's network namespace, which has
# no route out.
#   run_node_test.sh [--unprivileged] SOURCE_DIR BUILD_DIR
# With --unprivileged, run as root, it runs itself again as the user nobody
# (one round of each signal), where the node lives in an unprivileged user
# namespace.
# AP_RUN_NODE_ROUNDS sets how many times each signal stops a node (default
# 4: at once and a little after start-up, twice each); a stress run of a
# change to the node's start or stop takes 20 or more.
set -uo pipefail
if [ "${1:-}" = --unprivileged ]; then
  shift
  if [ "$(id -u)" != 0 ]; then
    echo "already unprivileged: ap_run_node_test runs the node without root"
    exit 77
  fi
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # The user needs the source and build trees, which CI may keep where only
  # root reads.
  if ! "${as_nobody[@]}" test -x "$1/scripts/run-node" -a \
      -x "$2/testing/fakes/ap_fakes" -a -r "$2/CMakeCache.txt"; then
    echo "the user nobody cannot run $1/scripts/run-node on $2; not run"
    # Skipped, not failed: where the checkout lives is not the node's
    # business (the run as root above covers the node there).
    exit 77
  fi
  AP_RUN_NODE_ROUNDS=1 HOME=/tmp exec "${as_nobody[@]}" "$0" "$@"
fi
source_dir="$1"
build_dir="$2"
# shellcheck source=testing/output-checks
source "$source_dir/testing/output-checks"
rounds="${AP_RUN_NODE_ROUNDS:-4}"

# The node's root goes below this directory, so whatever a node leaves
# behind is found and removed.
work="$(mktemp -d /tmp/aprntXXXXXX)"
export TMPDIR="$work"
export AP_NODE_RESTART_DELAY=0.2
node=""
out=""
supervisor=""
cleanup() {
  if [ -n "$node" ]; then
    # The group: a node behind a pipe has a shell that waits for it.
    kill -TERM -- "-$node" 2>/dev/null || kill -TERM "$node" 2>/dev/null
    wait "$node" 2>/dev/null
  fi
  # A run-node under a parent of its own may still be stopping.
  if [ -n "$supervisor" ]; then
    for _ in $(seq 1200); do
      [ "$(ps -o stat= -p "$supervisor" 2>/dev/null | cut -c1)" = Z ] && break
      kill -0 "$supervisor" 2>/dev/null || break
      sleep 0.05
    done
  fi
  for pid in $(leftovers); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL (${out##*/}): $*" >&2
  [ -n "$out" ] && [ -f "$out" ] && cat "$out" >&2
  exit 1
}

# Programs of a node of this test still running: each has the node's root
# in its environment.
leftovers() {
  grep -lsz "^AP_FILESYSTEM_ROOT=$work/" /proc/[0-9]*/environ |
    sed 's|/proc/\([0-9]*\)/environ|\1|'
}

# What start_node runs run-node under (nothing but setsid unless set).
node_parent=()
start_node() {  # name of the round, more options of run-node
  out="$work/out.$1"
  shift
  # Its own process group, as a shell's job, with SIGINT not ignored, as a
  # terminal starts it (a script's background job starts with SIGINT
  # ignored): the group gets the signal.
  setsid "${node_parent[@]}" env --default-signal=INT \
    "$source_dir/scripts/run-node" --no-build \
    --build-dir="$build_dir" "$@" >"$out" 2>&1 &
  node=$!
  wait_group
}

# A signal to the group must not come before the group exists.
wait_group() {
  for _ in $(seq 200); do
    [ "$(ps -o pgid= -p "$node" | tr -d ' ')" = "$node" ] && break
    sleep 0.01
  done
}

# Waits up to 180 s for the process $node to end.
wait_ended() {  # what ended it
  local deadline=$((SECONDS + 180))
  while ((SECONDS < deadline)); do
    kill -0 "$node" 2>/dev/null || return 0
    sleep 0.05
  done
  fail "$1 did not stop the node within 180 s; its log: $(node_log)"
}

# The node's log under its root (the printed one is written at the end of
# the start).
node_log() {
  local log
  for log in "$work"/apnode*/log/node.log; do
    [ -f "$log" ] && tail -n 40 "$log"
  done
}

# Starting every sanitized daemon one after the other takes 10-20 s on an
# idle machine and several times that beside a parallel test run.
wait_up() {
  local deadline=$((SECONDS + 240))
  while ((SECONDS < deadline)); do
    grep -q "The node is up" "$out" && break
    kill -0 "$node" 2>/dev/null || fail "the node ended while starting"
    sleep 0.05
  done
  grep -q "The node is up" "$out" ||
    fail "the node did not come up within 240 s; its log: $(node_log)"
  root="$(awk '/filesystem root/ {print $3}' "$out")"
}

# Stops the node with `signal` and checks that nothing is left.
stop_node() {  # signal, expect a clean exit status (1) or any (0)
  local signal="$1" strict="$2" status
  kill "-$signal" -- "-$node" 2>/dev/null
  wait_ended "SIG$signal"
  wait "$node"
  status=$?
  node=""
  if [ "$strict" = 1 ] && [ "$status" != 0 ]; then
    fail "SIGINT/SIGTERM ended the node with status $status"
  fi
  [ -z "$(leftovers)" ] || fail "programs left after SIG$signal: $(leftovers)"
  [ -z "$(ls -A "$work" | grep apnode)" ] || fail "root left after SIG$signal"
}

controller() {  # method
  "$root/bin/dbus-send" --print-reply --dest=org.salvetto.ap.Controller \
    /org/salvetto/ap/Controller/Configuration \
    "org.salvetto.ap.Controller.Configuration.$1" 2>/dev/null
}

wait_setup_completed() {  # true|false
  local i
  for i in $(seq 2400); do
    output_has "boolean $1" controller GetSetupCompleted && return 0
    sleep 0.05
  done
  fail "GetSetupCompleted never answered $1"
}

# The signal comes at once or a little after the node is up.
for signal in INT TERM; do
  for i in $(seq "$rounds"); do
    start_node "$signal$i"
    wait_up
    ((i % 2)) || sleep "0.$((i % 10))"
    stop_node "$signal" 1
  done
  echo "SIG$signal stopped the node cleanly $rounds times out of $rounds"
done

# Ctrl-C when run-node's output goes through a pipe whose reader the same
# Ctrl-C ends (run-node 2>&1 | tee FILE): writing to the terminal fails, and
# the node stops whole all the same, says so in node.log and exits 0. The
# root is kept (--keep), and its wrappers refuse for good: the namespaces
# they entered the node by are gone.
out="$work/out.pipe"
OUT="$out" setsid env --default-signal=INT bash -c 'trap : INT TERM
  "$@" 2>&1 | tee "$OUT" >/dev/null
  echo "${PIPESTATUS[0]}" >"$OUT.status"' tee-node \
  "$source_dir/scripts/run-node" --no-build --build-dir="$build_dir" --keep \
  </dev/null &
node=$!
wait_group
wait_up
[ -x "$root/bin/in-node" ] && "$root/bin/in-node" true ||
  fail "the node's bin/in-node does not run"
kill -INT -- "-$node" 2>/dev/null
wait_ended "Ctrl-C through a pipe"
wait "$node"
node=""
[ "$(cat "$out.status" 2>/dev/null)" = 0 ] ||
  fail "run-node under Ctrl-C through a pipe ended with status '$(cat "$out.status" 2>/dev/null)'"
[ -z "$(leftovers)" ] || fail "programs left after Ctrl-C through a pipe: $(leftovers)"
grep -q "Stopping the node" "$root/log/node.log" &&
  grep -q "stopped helmsman" "$root/log/node.log" &&
  grep -q "Root kept at $root" "$root/log/node.log" ||
  fail "node.log does not record the stop: $(tail -n 20 "$root/log/node.log")"
[ ! -e "$root/ns" ] || fail "the stopped node's namespace files are left: $(ls -l "$root/ns")"
for wrapper in in-node curl shell setwright; do
  refusal="$("$root/bin/$wrapper" true 2>&1)" &&
    fail "the stopped node's bin/$wrapper ran: $refusal"
  grep -q "the node of $root (run-node pid [0-9]*) is not running" <<<"$refusal" ||
    fail "the stopped node's bin/$wrapper said: $refusal"
done
rm -rf "$root"
echo "Ctrl-C through a pipe stopped the node; its kept root's wrappers refuse"

# The same on a terminal: the stop's lines reach it although tee is gone.
if command -v script >/dev/null; then
  out="$work/out.tty"
  mkfifo "$work/keys"
  setsid env --default-signal=INT script -qfec "'$source_dir/scripts/run-node' --no-build \
    --build-dir='$build_dir' 2>&1 | tee '$out' >/dev/null" "$work/terminal" \
    <"$work/keys" >/dev/null 2>&1 &
  node=$!
  exec 8>"$work/keys"
  wait_up
  printf '\003' >&8
  wait_ended "Ctrl-C on a terminal, through a pipe"
  wait "$node"
  node=""
  exec 8>&-
  [ -z "$(leftovers)" ] || fail "programs left after Ctrl-C on a terminal: $(leftovers)"
  terminal="$(tr -d '\r' <"$work/terminal")"
  grep -q "^Stopping the node" <<<"$terminal" &&
    grep -q "^Node stopped; root removed." <<<"$terminal" ||
    fail "the terminal did not show the stop: $(tail -n 5 <<<"$terminal")"
  echo "Ctrl-C on a terminal through a pipe showed the stop there"
fi

start_node restart
wait_up
# Every command the banner prints works as soon as it is printed: the HTTP
# lines on the node's listeners as printed (no Host header to add), the
# DNS lines, the phone's BLE line, the shell and the tools.
banner_commands="$(sed -n '/^From another shell/,/^Press Ctrl-C/p' "$out" |
  sed -n '/^  \//,$p' | sed 's/ *# .*$//; s/^ *//' |
  sed -e ':a' -e '/\\$/N; s/\\\n *//; ta')"
[ "$(grep -c "^$root/bin/" <<<"$banner_commands")" -ge 7 ] ||
  fail "the banner's commands: $banner_commands"
while read -r command; do
  case "$command" in "$root/bin/"*) ;; *) continue ;; esac
  answer="$(bash -c "$command" </dev/null 2>"$work/banner.err")" ||
    fail "the banner's '$command' failed at once: $answer $(cat "$work/banner.err")"
  case "$command" in
    */curl\ *) first_line_has "^HTTP/1.1 200" echo "$answer" ||
      fail "the banner's '$command' answered: $answer" ;;
  esac
done <<<"$banner_commands"
echo "every command of the banner worked at once"
# The node listens as a device does: the LAN's API on port 80 of the LAN
# address, the guest network's on the guest address, station mode's on its
# own.
for listener in "local HTTP API    http://192.168.86.1/api/v1/" \
    "guest HTTP        http://192.168.87.1/api/v1/" \
    "station-mode HTTP http://127.0.0.1/api/v1/"; do
  grep -qF "  $listener " "$out" || fail "the banner lacks '$listener'"
done
# Secrets and the URLs with credentials are the node's user's alone, and
# so is the pipe every syslog line passes through.
for file in var/run/tapdrain/in etc/ap/oauth2.conf etc/ap/api-credentials \
    etc/ap/cloud_action.conf var/cache/ap/setup-network dev/input/event0 \
    dev/iio:device0 \
    $([ "$(id -u)" = 0 ] && echo tmp/custom-api-environment); do
  [ "$(stat -c %a "$root/$file")" = 600 ] ||
    fail "$file of the node is mode $(stat -c %a "$root/$file"), not 600"
done
# The wrappers enter the node by the namespace files under its root, as
# root, never by a process id.
if [ "$(id -u)" = 0 ]; then
  [ "$(stat -f -c %T "$root/ns/net")" = nsfs ] &&
    [ "$(stat -f -c %T "$root/ns/mnt")" = nsfs ] &&
    [ "$(stat -L -c %i "$root/ns/net")" = "$(stat -L -c %i "/proc/$node/ns/net")" ] &&
    [ "$(stat -L -c %i "$root/ns/mnt")" = "$(stat -L -c %i "/proc/$node/ns/mnt")" ] ||
    fail "$root/ns does not hold the node's namespaces: $(ls -li "$root/ns")"
  [ "$(stat -c %a "$root")" = 700 ] || fail "the node's root is not 0700"
  for wrapper in "$root"/bin/*; do
    [ -f "$wrapper" ] && [ "${wrapper##*/}" != help ] || continue
    grep -q "nsenter --net='$root/ns/net' --mount='$root/ns/mnt'" "$wrapper" &&
      ! grep -q "nsenter -t" "$wrapper" ||
      fail "$wrapper does not enter by the namespace files: $(cat "$wrapper")"
  done
fi
# Nothing of the node reaches this machine's network: its namespace has no
# route to an address outside it, and every process the node started
# (each has the node's root in its environment) lives there, not in the
# network namespace of this script.
own_netns="$(readlink /proc/$$/ns/net)"
node_netns="$(readlink "/proc/$node/ns/net")"
[ -n "$node_netns" ] && [ "$node_netns" != "$own_netns" ] ||
  fail "run-node runs in this script's network namespace ($own_netns)"
[ "$("$root/bin/shell" -c 'readlink /proc/self/ns/net')" = "$node_netns" ] ||
  fail "the node's bin/shell does not run in the node's namespace"
"$root/bin/in-node" test -e /sys/class/net/wlan-2400mhz ||
  fail "bin/in-node does not see the node's interfaces in /sys"
route="$("$root/bin/in-node" ip route get 192.0.2.1 2>&1)" &&
  fail "the node's namespace has a route out: $route"
grep -q "unreachable" <<<"$route" ||
  fail "ip route get 192.0.2.1 in the node's namespace: $route"
processes=0
for pid in $(grep -lsz "^AP_FILESYSTEM_ROOT=$root\$" /proc/[0-9]*/environ |
    sed 's|/proc/\([0-9]*\)/environ|\1|'); do
  netns="$(readlink "/proc/$pid/ns/net" 2>/dev/null)" || continue
  [ "$netns" = "$node_netns" ] ||
    fail "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) lives in network namespace $netns, not the node's"
  processes=$((processes + 1))
done
# The bus, the fakes, the syslog socket and its feeder, and every daemon.
((processes >= 24)) || fail "only $processes processes of the node found"
echo "the node's $processes processes live in its namespace, which has no route out"
# What a newcomer meets on a fresh node: node.log from the start, the
# controller's runtime state with the connection manager's WAN address, the
# printed curl line answered as printed, syslog lines without blank lines
# between them, and no error line once it has idled a while (the platform's
# query programs, kernel files and the LAN bridges are all there).
grep -q "started helmsman (pid " "$root/log/node.log" ||
  fail "node.log does not record the starts"
for _ in $(seq 600); do
  output_has 'wan_ipv4_address: "198.51.100.7"' \
    "$root/bin/statview" runtime 2>/dev/null && break
  sleep 0.1
done
runtime="$("$root/bin/statview" runtime)"
grep -q 'wan_ipv4_address: "198.51.100.7"' <<<"$runtime" &&
  grep -q 'wan_ipv4_gateway: "198.51.100.1"' <<<"$runtime" ||
  fail "the runtime state lacks the WAN address: $runtime"
status_line="$(sed -n 's/^ *\(.*\/bin\/curl -i .*api\/v1\/status\)$/\1/p' "$out")"
[ -n "$status_line" ] || fail "no curl line for the status"
status_ok() { first_line_has " 200" bash -c "$status_line" 2>/dev/null; }
status_ok ||
  fail "the printed line '$status_line' did not get 200"
sleep 12
grep -q . "$root/log/syslog" || fail "the syslog stand-in got nothing"
! grep -q '^$' "$root/log/syslog" || fail "blank lines in the node's syslog"
errors="$(find "$root/log" -name '*.log' ! -name fakes.log -exec \
  grep -h ':ERROR:\|:FATAL:' {} +)"
[ -z "$errors" ] || fail "a fresh idle node logged errors: $errors"
memory="$(AP_FILESYSTEM_ROOT="$root" "$source_dir/scripts/node-memory")" ||
  fail "scripts/node-memory failed in the node's shell"
grep -q "^daemons total" <<<"$memory" && grep -q "^harness total" <<<"$memory" &&
  output_has "^ap_fakes " grep -A20 "^harness" <<<"$memory" ||
  fail "scripts/node-memory does not set the harness apart: $memory"
# The daemons answer: the monitor on the bus and to a diagnostic report
# command, the local API server on the printed HTTP API, helmsman published
# its cloud state at start-up, and the DNS forwarder finds the
# sample lease in the node's namespace; tapdrain hands out the syslog.
output_has "boolean false" "$root/bin/dbus-send" --print-reply \
  --dest=org.salvetto.ap.Monitor /org/salvetto/ap/Monitor/Manager \
  org.freedesktop.DBus.Properties.Get string:org.salvetto.ap.Monitor.Manager \
  string:WanIdle || fail "vigilard does not answer"
# helmsman turned the connection manager's WAN facts and the lease file
# into settings.
settings="$root/var/run/ap/controller/settings"
for _ in $(seq 600); do
  grep -q "^SETTING_GROUP_LEAVES='192.168.86.23'" "$settings" && break
  sleep 0.1
done
grep -q "^SETTING_GROUP_LEAVES='192.168.86.23'" "$settings" ||
  fail "the lease did not reach the settings"
grep -q "^SETTING_WAN_INTERFACE='wan0'" "$settings" ||
  fail "the WAN interface did not reach the settings"
api="$(awk '/local HTTP API/ {print $4}' "$out")"
code="$("$root/bin/curl" -s -o /dev/null -w '%{http_code}' -H 'Host: localhost' \
  "${api}status")"
[ "$code" != 404 ] || fail "GET ${api}status answered $code"
wan="$("$root/bin/curl" -s -H 'Host: localhost' "${api}wan-configuration")"
[ "$wan" = '{"type":"dhcp"}' ] || fail "GET ${api}wan-configuration: $wan"
# fake_record FAKE: what the fake was asked, one call a line.
fake_record() {
  "$root/bin/dbus-send" --print-reply --dest=org.quorvane.ap.Testing.Fakes \
    /org/quorvane/ap/Testing/Fakes org.quorvane.ap.Testing.Fakes.GetRecord \
    "string:$1" 2>/dev/null
}
# until_fake_asked FAKE PATTERN: waits up to 60 s for the call.
until_fake_asked() {
  local i
  for i in $(seq 600); do
    output_has "$2" fake_record "$1" && return 0
    sleep 0.1
  done
  return 1
}
until_fake_asked tessaly "UpdateState _apState._blockedStations" || fail "no cloud state was published; the node's log:
$(node_log)
the cloud daemon's fake was asked:
$(grep -h 'tessaly: ' "$root/log/fakes.log" | cut -c1-160 | tail -n 20)
helmsman's log:
$(tail -n 40 "$root/log/helmsman.log" | cut -c1-200)"
# The monitor uploads the diagnostics daemon's report on command.
if command -v busctl >/dev/null; then
  # logcourier uploads for a registered device only: register the new
  # device through the local API, as the phone on the set-up network does.
  registered="$("$root/bin/curl" -s -H 'Host: localhost' -H 'X-XSRF-Protection: 1' \
    -d '{"displayName":"Node","ticketId":"node-ticket"}' \
    "${api}register-device")"
  grep -q '"deviceId":"fake-device-id"' <<<"$registered" ||
    fail "register-device answered '$registered'"
  # A registered node keeps its API environment, and the tool says why.
  refusal="$("$root/bin/setwright" --api_environment=custom 2>&1)" &&
    fail "a registered node changed its API environment: $refusal"
  grep -q "Environment changes are forbidden while registered" <<<"$refusal" ||
    fail "setwright --api_environment=custom on a registered node said: $refusal"
  "$root/bin/busctl" call org.salvetto.Tessaly \
    /org/quorvane/ap/Testing/Tessaly org.quorvane.ap.Testing.Tessaly \
    AddCommand 'sssa{sv}' d1 _apInsights._uploadDiagnosticReport queued 0 ||
    fail "the cloud command could not be added"
  until_fake_asked tessaly "Complete d1 {}" ||
    fail "the diagnostic report command did not complete"
  # Every command of a report runs on the node and succeeds, the radio's
  # among them: the report holds the fake radio's stations, pseudonymised,
  # and its station table. One report more comes from the local API, so
  # that the log holds a whole report when it is read.
  "$root/bin/curl" -s -o "$work/report.gz" -H 'Host: localhost' \
    "${api}diagnostic-report" && gunzip -c "$work/report.gz" >"$work/report" ||
    fail "GET ${api}diagnostic-report gave no report"
  report_warnings="$(grep "Commands left out of the report\|Received exit code" \
    "$root/log/triager.log")"
  [ -z "$report_warnings" ] ||
    fail "a report's commands are missing or failed: $report_warnings"
  ! grep -q "Failed to get station ID" "$root/log/triager.log" ||
    fail "the report's station table was cleared: $(grep -m1 "station" "$root/log/triager.log")"
  for radio in "wlan-5000mhz 2" "wlan-2400mhz 1"; do
    read -r name count <<<"$radio"
    [ "$(grep -a -c "Station 020000[0-9a-f]\{6\}  *(on $name)" "$work/report")" = "$count" ] ||
      fail "the report does not hold the $count station(s) of $name: $(grep -a "(on $name)" "$work/report")"
  done
  ! grep -a -q "02:00:00:00:00:17" "$work/report" ||
    fail "the report holds a station's MAC address"
  # logcourier sends the report to the metric and log service fake at its
  # next tick (every 10 s on the node).
  until_fake_asked cloud-http "/structuredLogs Bearer " ||
    fail "logcourier did not upload the diagnostic report"
  # A runtime flag set from the cloud is published by switchyard.
  "$root/bin/busctl" call org.salvetto.Tessaly \
    /org/quorvane/ap/Testing/Tessaly org.quorvane.ap.Testing.Tessaly \
    AddCommand 'sssa{sv}' f1 _apConfiguration._setRuntimeFlag queued 2 \
    _name s clientSteering _value s enabled ||
    fail "the flag command could not be added"
  flags() {
    "$root/bin/dbus-send" --print-reply --dest=org.salvetto.ap.Flags \
      /org/salvetto/ap/Flags org.freedesktop.DBus.Properties.Get \
      string:org.salvetto.ap.Flags string:Flags
  }
  for _ in $(seq 600); do
    output_has '"enabled"' flags && break
    sleep 0.1
  done
  output_has '"enabled"' flags ||
    fail "switchyard does not publish the flag it was sent"
  grep -qx "clientSteering=enabled" "$root/var/lib/ap/flags/values" ||
    fail "switchyard did not write the flag to its file"
fi
# The banner fits a screen and names the three listeners; the recipes are
# in bin/help.
banner_lines="$(sed -n '/^The node is up/,/^Press Ctrl-C/p' "$out" | wc -l)"
[ "$banner_lines" -le 30 ] || fail "the banner is $banner_lines lines long"
grep -q "guest HTTP  *http://" "$out" &&
  grep -q "station-mode HTTP http://" "$out" ||
  fail "the banner does not name the guest and station-mode listeners"
recipes="$("$root/bin/help")" || fail "bin/help failed"
# The monitor's throughput tests of the node's stations reach the real
# throughput probe: the recipe's line turns them on (here every second
# on average), the probe drives the packet generator's files and vigilard
# logs the samples it got back, which the fake driver's counters (1.25 MB/s)
# make about 10 Mbit/s each.
probe_line="$(sed -n 's/^ *\(.*setwright --background_data_collection=1 --gustmark.*\)$/\1/p' <<<"$recipes")"
[ -n "$probe_line" ] || fail "no line that starts the throughput tests"
if [ -n "$probe_line" ]; then
  ${probe_line/%=5/=1} || fail "'$probe_line' failed"
  for _ in $(seq 300); do
    grep -q "Gustmark result: " "$root/log/vigilard.log" && break
    sleep 0.1
  done
  result="$(grep -m1 "Gustmark result: " "$root/log/vigilard.log")" ||
    fail "no throughput test result in vigilard.log after '$probe_line'"
  grep -q "(all samples)=[0-9]\{7,\} sample_speeds=\([0-9]*,\)\{8\}[0-9]* " \
    <<<"$result" ||
    fail "the throughput test's samples are not the probe's: $result"
  pktgen="$("$root/bin/dbus-send" --print-reply \
    --dest=org.quorvane.ap.Testing.Fakes /org/quorvane/ap/Testing/Fakes \
    org.quorvane.ap.Testing.Fakes.GetRecord string:pktgen)"
  grep -q '"wlan-[0-9]*mhz dst_mac 02:00:00:00:00:[0-9a-f]*"' <<<"$pktgen" &&
    grep -q '"pgctrl start"' <<<"$pktgen" &&
    ! grep -q 'ps_state_enable [^01]' <<<"$pktgen" ||
    fail "the probe did not drive the packet generator alone: $pktgen"
  "$root/bin/setwright" --gustmark_interval_seconds=0 ||
    fail "setwright could not stop the throughput tests"
  echo "vigilard's throughput test got its samples from airprobe"
fi
# The printed dig lines: a name of the node's leases, which the DNS
# forwarder answers itself, and one it forwards to the upstream resolvers'
# fake.
dig_lines="$(sed -n 's/^ *\(.*\/bin\/dig @[^#]*[^# ]\) *#.*$/\1/p' "$out")"
[ "$(wc -l <<<"$dig_lines")" = 2 ] || fail "not two dig lines: $dig_lines"
if command -v dig >/dev/null; then
  while read -r dig_line; do
    case "$dig_line" in
      *laptop.lan) expected=192.168.86.23 ;;
      *www.example.com) expected=203.0.113.10 ;;
      *) fail "an unknown dig line: $dig_line" ;;
    esac
    for _ in $(seq 50); do
      answer="$($dig_line +short +time=1 +tries=1 2>/dev/null || true)"
      [ "$answer" = "$expected" ] && break
      sleep 0.1
    done
    [ "$answer" = "$expected" ] || fail "$dig_line answered '$answer'"
  done <<<"$dig_lines"
  grep -q "upstream-dns: A www.example.com" "$root/log/fakes.log" ||
    fail "the forwarded name did not reach the upstream resolvers' fake"
  echo "dig answered a name of the leases and a forwarded one"
elif [ "${CI:-}" = true ]; then
  fail "no dig (bind9-dnsutils) to ask the node's DNS forwarder"
fi
# After a throughput test, a diagnostic report, the banner's BLE session
# and the node's own scans, the daemons have warned of nothing: the stand-ins
# have what the daemons ask of them. The warnings left are the refusal of
# the API environment change asked above, and the report's for the lease
# file's laptop, which is not on the LAN and so has no report to give.
warnings="$(find "$root/log" -name '*.log' ! -name fakes.log ! -name node.log \
  -exec grep -h 'WARNING' {} + |
  grep -v 'Environment changes are forbidden while registered$' |
  grep -v 'Failed to retrieve report from 192.168.86.23: ' || true)"
[ -z "$warnings" ] || fail "the node warned after use: $warnings"
# The WAN tool acts on the node's connection manager.
"$root/bin/linkwright" --wan_connection_type=static --address=198.51.100.9 \
  --netmask=255.255.255.0 --gateway=198.51.100.1 ||
  fail "linkwright could not configure the WAN service"
grep -q "plovenix: SetProperty /service/wan0 StaticIPConfig" \
  "$root/log/fakes.log" || fail "linkwright did not reach the connection manager"
grep -q "plovenix: Connect /service/wan0" "$root/log/fakes.log" ||
  fail "linkwright did not reconnect the WAN service"

# The set-up network's name from the 2.4 GHz address and the model, its
# passphrase from the key store's endorsement key.
setup_ssid="$("$root/bin/provisread" --ssid)" || fail "provisread --ssid failed"
[ "$setup_ssid" = setup5304Quill ] ||
  fail "provisread --ssid printed '$setup_ssid'"
setup_psk="$("$root/bin/provisread" --psk)" || fail "provisread --psk failed"
[ "$setup_psk" = b2dm3m6p5 ] || fail "provisread --psk printed '$setup_psk'"
# The node broadcasts that very network: its set-up network file holds it.
grep -qx "SSID=$setup_ssid" "$root/var/cache/ap/setup-network" &&
  grep -qx "PSK=$setup_psk" "$root/var/cache/ap/setup-network" ||
  fail "the node's set-up network is not the one provisread derives"
echo "provisread printed the set-up network's name and passphrase"

# tapdrain keeps the node's syslog: each reader of its output pipe gets the
# lines the threaded daemons logged (the pipe is made anew per reader).
for _ in $(seq 600); do
  history="$(timeout 5 cat "$root/var/run/tapdrain/out" 2>/dev/null)"
  grep -q "meshwatch\[" <<<"$history" && break
  sleep 0.1
done
grep -q "meshwatch\[" <<<"$history" ||
  fail "tapdrain's output has no syslog line of meshwatch: '$history'"
"$root/bin/setwright" --ssid=Restarted --wpa2_psk=restarted-passphrase ||
  fail "setwright could not set the configuration"
# Kills the node's program NAME and waits up to 60 s for it to start again.
restarted() {  # name
  local first again
  first="$(cat "$root/run/pid/$1")"
  kill -KILL "$first"
  for _ in $(seq 1200); do
    again="$(cat "$root/run/pid/$1" 2>/dev/null)"
    [ -n "$again" ] && [ "$again" != "$first" ] && return 0
    sleep 0.05
  done
  return 1
}
restarted helmsman || fail "helmsman was not restarted"
wait_setup_completed true
output_has 'ssid: "Restarted"' "$root/bin/setwright" --display ||
  fail "the restarted helmsman does not serve the last configuration"
output_has 'ssid: "Restarted"' "$root/bin/statview" deviceconfiguration ||
  fail "statview does not print the controller's configuration"
grep -q "helmsman ended (status 137); starting it again" "$out" ||
  fail "the exit was not logged"
grep -q "helmsman ended (status 137); starting it again" "$root/log/node.log" &&
  grep -q "starting helmsman" "$root/log/node.log" ||
  fail "node.log does not record the exit and the restart"
echo "a killed helmsman came back on the last configuration"
# The web router comes back on the ports the banner printed.
first="$(cat "$root/run/pid/webrouter")"
kill -KILL "$first"
for _ in $(seq 1200); do
  again="$(cat "$root/run/pid/webrouter" 2>/dev/null)"
  [ -n "$again" ] && [ "$again" != "$first" ] && status_ok && break
  sleep 0.05
done
status_ok ||
  fail "after webrouter's restart '$status_line' did not get 200"

# Programs killed together (as one out-of-memory kill of several would
# be) all come back, the group manager among them, and the node can then
# be set up again.
killed_together() {  # name...
  local name first=() again back i
  for name in "$@"; do first+=("$(cat "$root/run/pid/$name")"); done
  kill -KILL "${first[@]}"
  for _ in $(seq 1200); do
    back=0
    i=0
    for name in "$@"; do
      again="$(cat "$root/run/pid/$name" 2>/dev/null)"
      [ -n "$again" ] && [ "$again" != "${first[$i]}" ] && back=$((back + 1))
      i=$((i + 1))
    done
    ((back == $#)) && return 0
    sleep 0.05
  done
  fail "$back of $* killed together came back within 60 s: $(node_log)"
}
killed_together steerling nearhand prefixer
killed_together glowbox refitter flockwarden
echo "three programs killed together came back, twice"

"$root/bin/setwright" --factory_reset 2>"$work/reset.err" ||
  fail "factory reset failed: $(cat "$work/reset.err")"
wait_setup_completed false
kill -0 "$node" 2>/dev/null || fail "the node ended after the factory reset"
[ -d "$root/var/lib/ap/controller" ] || fail "no controller state directory"
grep -q "upstart: EmitEvent stop-ap-services FACTORY_RESET=true" \
  "$root/log/fakes.log" || fail "the fakes' log does not show the event"
"$root/bin/setwright" --ssid=AfterReset --wpa2_psk=after-reset-passphrase ||
  fail "setwright could not set the configuration after the reset"
wait_setup_completed true
echo "after a factory reset the node kept running in set-up mode"

stop_node TERM 1
# Stopping prints the node's own lines only, no job report of the shell.
output_lacks "Killed\|Terminated" sed -n '/Stopping the node/,$p' "$out" ||
  fail "stopping printed the shell's job reports"
echo "node stopped cleanly"

# A new node whose logs are capped at 256 KiB, started with a descriptor
# of its starter open, under a parent that reaps run-node alone, as an init
# that reaps slowly: what run-node leaves when it is killed stays a zombie
# once it ends.
stray="$(readlink -f "$source_dir/README.md")"
node_parent=(python3 -c 'import ctypes, os, signal, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
child = os.fork()
if child == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
os.waitpid(child, 0)
while True:
    signal.pause()')
AP_NODE_LOG_CAP=262144 start_node lines 7<"$stray"
node_parent=()
wait_up
read -r supervisor _ <"$root/run/node.pid"
# run-node asks for --no-build once, also when it enters the namespace.
[ "$(tr '\0' '\n' <"/proc/$supervisor/cmdline" | grep -c -- '^--no-build$')" = 1 ] ||
  fail "run-node's command line: $(tr '\0' ' ' <"/proc/$supervisor/cmdline")"
# Every request line that the README, the banner and bin/help print answers
# as printed: 2xx, or the status its comment names.
request_lines() {  # text on standard input
  sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' |
    sed -n 's/^ *\([^ ]*\/bin\/curl .*\)$/\1/p' |
    sed "s|^\\\$R/|$root/|; s|^/tmp/apnodeXXXXXX/|$root/|"
}
run_request_lines() {  # where, at least this many lines; the text on stdin
  local where="$1" least="$2" lines line expected command status count=0
  local options="-sS -o $work/answer -w %{http_code}"
  lines="$(request_lines)"
  while read -r line; do
    [ -n "$line" ] || continue
    expected="$(sed -n 's/.*# *\([1-5][0-9][0-9]\)\( .*\)\{0,1\}$/\1/p' <<<"$line")"
    command="${line%%#*}"
    command="${command%%|*}"
    command="${command/\/bin\/curl /\/bin\/curl $options }"
    status="$(bash -c "$command" </dev/null 2>"$work/answer.err")"
    if [ -n "$expected" ]; then
      [ "$status" = "$expected" ]
    else
      [[ $status == 2[0-9][0-9] ]]
    fi || fail "$where's line '$line' answered '$status', not ${expected:-2xx}: $(head -c 300 "$work/answer" 2>/dev/null) $(cat "$work/answer.err")"
    count=$((count + 1))
  done <<<"$lines"
  ((count >= least)) || fail "only $count request lines in $where: $lines"
  echo "the $count request lines of $where answered as printed"
}
run_request_lines README 18 <"$source_dir/README.md"
sed -n '/^The node is up/,/^Press Ctrl-C/p' "$out" | run_request_lines "the banner" 2
"$root/bin/help" | run_request_lines "bin/help" 5
# The phone's line comes once the BLE service is open, and works then.
ble_line() { sed -n '/^The BLE set-up service is open/{n;p}' "$out" | sed 's/^ *//'; }
for _ in $(seq 1200); do
  [ -n "$(ble_line)" ] && break
  kill -0 "$node" 2>/dev/null || fail "the node ended"
  sleep 0.05
done
ble_line="$(ble_line)"
case "$ble_line" in "$root/bin/blephone "*) ;; *) fail "no BLE line: '$ble_line'" ;; esac
answer="$(bash -c "$ble_line" </dev/null 2>&1)" ||
  fail "the BLE line '$ble_line' failed when printed: $answer"
echo "the BLE line worked when printed"
# Nothing of the node's starter reaches its programs, and what the logs
# hold is the node's user's alone; the fakes' log shows no credential the
# daemons sent the cloud, which the record keeps.
for pid_file in "$root"/run/pid/*; do
  pid="$(cat "$pid_file")"
  for fd in /proc/"$pid"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" != "$stray" ] ||
      fail "${pid_file##*/} (pid $pid) holds its starter's descriptor ${fd##*/}"
  done
done
[ "$(stat -c %a "$root/log")" = 700 ] ||
  fail "the node's log/ is mode $(stat -c %a "$root/log")"
for log in "$root"/log/*; do
  [ "$(stat -c %a "$log")" = 600 ] ||
    fail "${log#"$root"/} is mode $(stat -c %a "$log"), not 600"
done
until_fake_asked cloud-http "POST /o/oauth2/token - .*refresh_token=" ||
  fail "logcourier asked the token endpoint nothing"
grep -q "cloud-http: POST /o/oauth2/token - ([0-9]*-byte body)" \
  "$root/log/fakes.log" && ! grep -q "refresh_token=\|client_secret=\|Bearer [^*]" \
  "$root/log/fakes.log" ||
  fail "the fakes' log shows what the cloud was sent: $(grep cloud-http "$root/log/fakes.log")"
# The bridges' addresses are those the daemons read, also once a port has
# joined; they forward IPv6 and take no router advertisements.
"$root/bin/in-node" sh -c 'ip link add aptestport type veth peer name aptestpeer &&
  ip link set aptestport master br-guest && ip link set aptestport up' ||
  fail "no port could join br-guest"
for bridge in br-lan br-guest; do
  [ "$("$root/bin/in-node" cat "/sys/class/net/$bridge/address")" = \
    "$(cat "$root/sys/class/net/$bridge/address")" ] ||
    fail "$bridge is $("$root/bin/in-node" cat "/sys/class/net/$bridge/address"), the stand-in sysfs says $(cat "$root/sys/class/net/$bridge/address")"
  [ "$("$root/bin/in-node" cat "/proc/sys/net/ipv6/conf/$bridge/accept_ra" \
    "/proc/sys/net/ipv6/conf/$bridge/forwarding" | tr '\n' ' ')" = "0 1 " ] ||
    fail "$bridge takes router advertisements or does not forward"
done
# A burst into a log (here dbus-daemon's, through its pipe, as its output
# goes) leaves the log and its older copy within the cap.
awk 'BEGIN { for (i = 0; i < 40000; i++)
  print "dbus-daemon[1]: a line of a burst of bus traffic" }' \
  >"$root/run/log/dbus"
echo "the burst's end" >"$root/run/log/dbus"
for _ in $(seq 600); do
  grep -qs "the burst's end" "$root/log/dbus.log" && break
  sleep 0.05
done
grep -qs "the burst's end" "$root/log/dbus.log" || fail "the burst did not reach dbus.log"
for log in dbus.log dbus.log.1 fakes.log node.log; do
  [ ! -e "$root/log/$log" ] || (($(stat -c %s "$root/log/$log") <= 262144)) ||
    fail "log/$log holds $(stat -c %s "$root/log/$log") bytes, past the cap of 262144"
done
echo "the starter's descriptor, the logs and the bridges are the node's own"
# Every line of bin/help and of the README that starts with the node's
# path runs as pasted (their continued lines joined): bin/help's from top
# to bottom on a new device (after a factory reset, with its BLE service
# open again), the README's first part as a whole; the README's set-up
# road, which node_setup_test.sh walks, parses.
node_lines() {  # text on standard input: the node's command lines
  sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed 's/^ *//' |
    sed "s|^\\\$R/|$root/|; s|^/tmp/apnodeXXXXXX/|$root/|" |
    grep "^$root/bin/" || true
}
"$root/bin/setwright" --factory_reset 2>"$work/reset.err" ||
  fail "factory reset failed: $(cat "$work/reset.err")"
wait_setup_completed false
# The group manager the reset started again opens its service anew, and
# the node says so as it did at its start.
ble_lines() { grep -c '^The BLE set-up service is open' "$out" || true; }
for _ in $(seq 1200); do
  (($(ble_lines) >= 2)) && break
  kill -0 "$node" 2>/dev/null || fail "the node ended"
  sleep 0.05
done
(($(ble_lines) >= 2)) ||
  fail "no line said the BLE service was open again after the factory reset"
for _ in $(seq 1200); do
  "$root/bin/blephone" read SetupId >/dev/null 2>&1 && break
  sleep 0.05
done
recipes="$("$root/bin/help")" || fail "bin/help failed"
count=0
while read -r line; do
  answer="$(bash -c "$line" </dev/null 2>&1)" ||
    fail "bin/help's line '$line' failed as pasted: $answer"
  count=$((count + 1))
done < <(node_lines <<<"$recipes")
((count >= 25)) || fail "only $count lines of the node in bin/help"
sed -n '/^## Run a node/,/^## Set up the node/p' "$source_dir/README.md" |
  node_lines >"$work/readme.lines"
while read -r line; do
  answer="$(bash -c "$line" </dev/null 2>&1)" ||
    fail "the README's line '$line' failed as pasted: $answer"
done <"$work/readme.lines"
while read -r line; do
  bash -n -c "$line" 2>"$work/syntax" ||
    fail "the README's line '$line' is no command: $(cat "$work/syntax")"
done < <(node_lines <"$source_dir/README.md")
echo "the $count lines of bin/help and the README's ran as pasted"

# The log writer holds no program up. Stopped while its pipes are full (as
# a burst it did not read leaves them) and the programs log more, the
# node answers over the bus, HTTP and DNS; killed, it is started again,
# and the node keeps running and logging.
node_answers() {  # when
  local answer
  answer="$(timeout 30 "$root/bin/dbus-send" --reply-timeout=20000 \
    --print-reply --dest=org.salvetto.ap.Controller \
    /org/salvetto/ap/Controller/Configuration \
    org.salvetto.ap.Controller.Configuration.GetSetupCompleted 2>&1)" &&
    grep -q "boolean" <<<"$answer" ||
    fail "$1: helmsman did not answer over the bus: $answer"
  answer="$(timeout 30 "$root/bin/dbus-send" --reply-timeout=20000 \
    --print-reply --dest=org.quorvane.ap.Testing.Fakes \
    /org/quorvane/ap/Testing/Fakes org.quorvane.ap.Testing.Fakes.GetRecord \
    string:upstart 2>&1)" || fail "$1: the fakes did not answer: $answer"
  answer="$("$root/bin/curl" -sS -o /dev/null -w '%{http_code}' --max-time 30 \
    http://192.168.86.1/api/v1/status 2>&1)"
  [ "$answer" = 200 ] || fail "$1: GET status answered '$answer'"
  if command -v dig >/dev/null; then
    answer="$("$root/bin/dig" @192.168.86.1 laptop.lan +short +time=10 +tries=2 2>&1)"
    [ "$answer" = 192.168.86.23 ] || fail "$1: the DNS forwarder answered '$answer'"
  fi
}
# Lines the fakes log (one per call), as a program's burst does.
fakes_log_lines() {  # how many, the value they carry
  local i
  for i in $(seq "$1"); do
    timeout 30 "$root/bin/busctl" call com.ubuntu.Upstart /com/ubuntu/Upstart \
      com.ubuntu.Upstart0_6 EmitEvent sasb "$2-$i" 0 false >/dev/null 2>&1
  done
}
awk 'BEGIN { for (i = 0; i < 40000; i++)
  print "a line the stopped log writer has not read" }' >"$work/filler"
writer="$(cat "$root/run/pid/logs")"
kill -STOP "$writer"
for pipe in "$root"/run/log/*; do
  dd if="$work/filler" of="$pipe" bs=4096 oflag=nonblock status=none 2>/dev/null
done
fakes_log_lines 20 while-stopped
node_answers "with the log writer stopped and its pipes full"
# Every program's output, the bus's among them, refuses rather than waits
# when its pipe is full.
checked=0
for pid_file in "$root"/run/pid/*; do
  pid="$(cat "$pid_file")"
  for fd in 1 2; do
    [ "$(readlink "/proc/$pid/fd/$fd")" = "$root/run/log/${pid_file##*/}" ] ||
      continue
    flags="$(sed -n 's/^flags:\t*//p' "/proc/$pid/fdinfo/$fd" 2>/dev/null)"
    [ -n "$flags" ] && (((8#$flags & 8#4000) != 0)) ||
      fail "${pid_file##*/} (pid $pid) writes its output blocking (flags '$flags')"
    checked=$((checked + 1))
  done
done
((checked >= 40)) || fail "only $checked outputs of the node's programs go to its log pipes"
kill -CONT "$writer"
restarted logs || fail "the log writer was not started again: $(node_log)"
grep -q "logs ended (status 137); starting it again" "$root/log/node.log" ||
  fail "node.log does not record the writer's restart: $(node_log)"
kill -0 "$supervisor" 2>/dev/null || fail "the node ended with its log writer"
node_answers "after the log writer was killed"
for _ in $(seq 600); do
  fakes_log_lines 1 after-restart
  grep -q "after-restart-1" "$root/log/fakes.log" && break
  sleep 0.1
done
grep -q "after-restart-1" "$root/log/fakes.log" ||
  fail "the restarted log writer does not write fakes.log"
echo "a stopped and a killed log writer cost lines, not the node"

# Lines that arrive while the writer is stopped, past what is held for
# it, are counted, and the log says how many once the writer goes on.
writer="$(cat "$root/run/pid/logs")"
kill -STOP "$writer"
awk 'BEGIN { for (i = 0; i < 120000; i++)
  print "a line of a flood while the log writer is stopped" }' >"$work/flood"
flooded=1
timeout 60 dd if="$work/flood" of="$root/run/log/fakes" bs=65536 \
  status=none || flooded=0
kill -CONT "$writer"
((flooded)) || fail "a stopped log writer held up a program's output"
fakes_log_lines 1 after-the-flood
for _ in $(seq 600); do
  grep -q "after-the-flood-1" "$root/log/fakes.log" && break
  sleep 0.1
done
dropped="$(sed -n 's/^node-log-writer: \([0-9]*\) lines dropped here while the writer fell behind$/\1/p' \
  "$root/log/fakes.log" "$root/log/fakes.log.1" 2>/dev/null)"
dropped=$(($(paste -sd+ <<<"${dropped:-0}")))
((dropped > 0)) ||
  fail "no line of fakes.log counts the flood's lost lines: $(tail -c 300 "$root/log/fakes.log")"
grep -q "after-the-flood-1" "$root/log/fakes.log" ||
  fail "fakes.log got no line after the flood"
echo "a stopped log writer's log says it dropped $dropped lines"

# The processes of run-node's session still running, its leader aside:
# the helpers run-node starts without a session of their own (the
# programs each have one).
session_left() {
  ps -e -o pid=,sid=,stat=,comm= |
    awk -v sid="$node" '$2 == sid && $1 != sid && $3 !~ /^Z/ { print $1 " " $4 }'
}
# Starts the group manager again and waits until run-node waits for its
# BLE service: a child of run-node, no program and no timer.
ble_waiter_started() {
  local first again
  first="$(cat "$root/run/pid/flockwarden")"
  kill -KILL "$first"
  for _ in $(seq 1200); do
    again="$(cat "$root/run/pid/flockwarden" 2>/dev/null)"
    [ -n "$again" ] && [ "$again" != "$first" ] &&
      grep -q "started flockwarden (pid $again)" "$root/log/node.log" &&
      [ -n "$(ps -e -o ppid=,sid=,stat=,comm= | awk -v parent="$supervisor" \
        -v sid="$node" '$1 == parent && $2 == sid && $3 !~ /^Z/ && $4 != "sleep"')" ] &&
      return 0
    sleep 0.05
  done
  fail "run-node did not wait for the BLE service of the group manager it started again"
}
# A killed run-node leaves its programs running: run-node --stop ends them
# by the node's root (as they end, they stay zombies of the parent above,
# which counts as ended), and a stopped node's bin/help says it has stopped.
# It is killed while it waits for the BLE service of a group manager it
# started again: no helper of run-node outlives the stop either.
ble_waiter_started
kill -KILL "$supervisor"
for _ in $(seq 1200); do
  [ -e "/proc/$supervisor" ] || break
  sleep 0.05
done
[ -n "$(leftovers)" ] || fail "nothing of the node was left to stop"
# Seconds on an idle machine; each program that counted as running until
# reaped cost 10 s before.
timeout 120 "$source_dir/scripts/run-node" --stop "$root" --keep \
  >"$work/stop.out" 2>&1 ||
  fail "run-node --stop failed or took 120 s: $(cat "$work/stop.out")"
[ -z "$(leftovers)" ] || fail "programs left after run-node --stop: $(leftovers)"
[ -z "$(session_left)" ] ||
  fail "run-node's helpers left after run-node --stop: $(session_left)"
[ ! -e "$root/ns" ] || fail "run-node --stop left the namespace files"
help="$("$root/bin/help" 2>&1)" && fail "a stopped node's bin/help printed: $help"
grep -q "has stopped" <<<"$help" || fail "a stopped node's bin/help said: $help"
"$source_dir/scripts/run-node" --stop "$root" >"$work/stop.out" 2>&1 &&
  [ ! -e "$root" ] || fail "run-node --stop did not remove the root: $(cat "$work/stop.out")"
kill -KILL "$node"
wait "$node" 2>/dev/null
node=""
echo "run-node --stop stopped a node whose run-node was killed"
