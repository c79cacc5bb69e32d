#!/usr/bin/env bash
# The README's road in its own order, on one fresh scripts/run-node with the
# programs already built: every command line of the node that README.md
# shows (its indented lines that start with the node's bin/, or set or use
# a shell variable of such a line; continued lines joined) runs as pasted,
# from the top to the bottom, and ends with status 0; a request line
# answers 2xx or the status its comment names. Between lines it waits only
# where the README says to: for the BLE line before the phone's first line
# and after a factory reset, for the end of set-up after the cloud's
# network command. It prints each line's exit status.
#   readme_road_test.sh SOURCE_DIR BUILD_DIR [README]
# README is the file whose road runs (SOURCE_DIR/README.md by default).
set -uo pipefail
source_dir="$1"
build_dir="$2"
readme="$(readlink -f "${3:-$source_dir/README.md}")"
# shellcheck source=testing/output-checks
source "$source_dir/testing/output-checks"

if ! command -v busctl >/dev/null || ! command -v curl >/dev/null; then
  # The README's lines call the node's busctl and curl wrappers.
  [ "${CI:-}" = true ] && { echo "FAIL: busctl or curl is missing" >&2; exit 1; }
  echo "SKIP: busctl or curl is missing"
  exit 77
fi

work="$(mktemp -d /tmp/aprrtXXXXXX)"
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

# The README's command lines of the node, in its order, with the node's
# root as $R.
road_lines() {
  sed -n 's/^    //p' "$readme" |
    sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed 's/^ *//' |
    grep -E '^(\$R|/tmp/apnodeXXXXXX)/bin/|^[a-z_]+="\$R/bin/|^\$[a-z_]+ ' |
    sed 's|/tmp/apnodeXXXXXX/|$R/|g'
}
lines="$(road_lines)"
(($(wc -l <<<"$lines") >= 30)) ||
  fail "too few command lines of the node in $readme: $lines"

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
root="$(awk '/filesystem root/ {print $3}' "$out")"
[ -d "$root" ] || fail "no node root in the banner: $(cat "$out")"

setup_completed() {  # true|false
  output_has "boolean $1" "$root/bin/dbus-send" --print-reply \
    --dest=org.salvetto.ap.Controller /org/salvetto/ap/Controller/Configuration \
    org.salvetto.ap.Controller.Configuration.GetSetupCompleted 2>/dev/null
}
# The node prints a line each time the group manager opens its BLE service:
# once after the start, once more after each factory reset.
ble_lines_wanted=1
ble_line_came() {
  (($(grep -c '^The BLE set-up service is open' "$out") >= ble_lines_wanted))
}
status_answers() {
  [ "$("$root/bin/curl" -s -o /dev/null -w '%{http_code}' \
    http://192.168.86.1/api/v1/status)" = 200 ]
}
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

mkdir "$work/cwd"
# What curl answered, on its standard error after whatever it wrote there.
answered="-sS -w '%{stderr}\\nanswered %{http_code}\\n'"
variables=""
number=0
while IFS= read -r line; do
  number=$((number + 1))
  case "$line" in
    *'/bin/blephone '*)
      awaited "the BLE line, within 120 s" ble_line_came ;;
  esac
  case "$line" in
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
  # The README's waits: the end of set-up (and its sound) after the cloud's
  # network; after a factory reset, the BLE line again, by when the
  # restarted daemons answer.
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
((failed == 0)) || fail "$failed of the README's $number lines failed in its order"
cat "$road"
echo "the README's $number command lines of the node ran in its order"

kill -TERM -- "-$node"
wait "$node"
status=$?
node=""
[ "$status" = 0 ] || fail "the node stopped with status $status"
