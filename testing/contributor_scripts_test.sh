#!/usr/bin/env bash
# What a contributor reads holds: scripts/test --help names every stage and
# setting the README gives, the test binaries of the build are named by the
# README's rule, scripts/node-memory says what to do when it finds no node,
# every script and tool names what is wrong with its command line, and the
# suite's lock and temporary directory stand up to what another program
# puts in their way.
#   contributor_scripts_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir="$1"
build_dir="$2"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

help="$("$source_dir/scripts/test" --help)" || fail "scripts/test --help failed"
for text in ThreadSanitizer build-tsan/ libFuzzer AP_FUZZ_SECONDS \
    AP_BUILD_DIR AP_TSAN_BUILD_DIR AP_JOBS AP_CC AP_CXX CI=true \
    "case-sensitive regular expression" "<binary>.Suite.Case"; do
  grep -qF -- "$text" <<<"$help" || fail "scripts/test --help does not say $text"
done

# <directory>_tests, or <directory>_tsan_tests for the ThreadSanitizer ones.
grep -qF '`<directory>_tests`' "$source_dir/README.md" &&
  grep -qF '`<directory>_tsan_tests`' "$source_dir/README.md" ||
  fail "the README does not give the rule for the test binaries' names"
while read -r binary; do
  dir="$(dirname "${binary#"$build_dir"/}")"
  expected="$(echo "$dir" | sed 's/[^A-Za-z0-9_]/_/g')"
  name="$(basename "$binary")"
  [ "$name" = "${expected}_tests" ] || [ "$name" = "${expected}_tsan_tests" ] ||
    fail "$binary does not follow the README's rule"
done < <(find "$build_dir" -name '*_tests' -type f -perm -u+x \
  -not -path '*/CMakeFiles/*')

# No shell check of the project matches a pipe's output with an early exit
# (grep -q, grep -m, head): behind pipefail, the reader's exit kills the
# writer with SIGPIPE and fails the check however the output reads.
# Continued lines are joined first, so a pipe split over lines is seen.
while read -r script; do
  IFS= read -r first <"$script" || continue
  [[ "$first" =~ ^\#!.*(bash|sh) ]] || continue
  while read -r line; do
    fail "$script reads a pipe with an early exit: $line"
  done < <(sed -e ':a' -e '/\(|\|\\\)[[:space:]]*$/{N;s/\n//;ba}' "$script" |
    grep -v '^[[:space:]]*#' |
    grep -E '\|[[:space:]]*(grep[[:space:]]+(-[A-Za-z]*[qm]|--quiet|--max-count)|head[[:space:]])' || true)
done < <(cd "$source_dir" && find scripts testing .ci fuzz bench -type f \
  -perm -u+x -not -name '*.cc' -not -name '*.h' | sed "s|^|$source_dir/|")

# With no node running (an empty process environment to scan is not
# possible; a root that is no node is), it says what to do.
out="$(AP_FILESYSTEM_ROOT= "$source_dir/scripts/node-memory" /nonexistent 2>&1)"
[ $? -ne 0 ] && grep -q "no process of a node under /nonexistent" <<<"$out" ||
  fail "scripts/node-memory on a root that is no node: $out"
out="$("$source_dir/scripts/node-memory" a b 2>&1)"
[ $? -eq 2 ] && grep -q "usage:" <<<"$out" ||
  fail "scripts/node-memory with two arguments: $out"
# Command lines: what each prints and its status. A build directory that
# cannot be made keeps a script that took the wrong path from building.
#   status|text the output holds|command...
check_commands() {  # the table on standard input
  while IFS='|' read -r want text command; do
    out="$(cd "$source_dir" && eval "$command" 2>&1 </dev/null)"
    got=$?
    [ "$got" = "$want" ] && grep -qF -- "$text" <<<"$out" ||
      fail "$command: status $got (not $want), output: $out"
  done
}
check_commands <<TABLE
0|usage: scripts/test|.ci/run --help
0|usage:|scripts/install-deps --help
2|unknown argument --bogus|scripts/install-deps --bogus
0|usage:|scripts/node-memory --help
2|unknown option --bogus|scripts/node-memory --bogus
2|--cores=1: two cores are needed|scripts/stress --cores=1
2|--runs=x: a number of runs|scripts/stress --runs=x
2|unknown option --bogus|AP_BUILD_DIR=/proc/ap-none scripts/stress --bogus
2|unknown option --bogus|AP_BUILD_DIR=/proc/ap-none scripts/test --bogus
2|unknown option --bogus|AP_BUILD_DIR=/proc/ap-none .ci/run --bogus
2|unknown option --bogus|AP_BUILD_DIR=/proc/ap-none scripts/test -R x --bogus
2|--cores needs a list of CPUs|scripts/ci-cost --cores
0|usage: blephone|"$build_dir/testing/blephone" --help
2|unknown option --bogus|"$build_dir/testing/blephone" --bogus
2|unknown option --bogus|"$build_dir/testing/blephone" read SetupId --bogus
2|unknown characteristic Nope|"$build_dir/testing/blephone" read Nope
2|read needs a characteristic's name|"$build_dir/testing/blephone" read
2|unknown step fly|"$build_dir/testing/blephone" fly SetupId
2|wait Status needs the byte|"$build_dir/testing/blephone" wait Status 300
TABLE

# The suite's lock and temporary directory, on build directories of their
# own: scripts/test gets no further than its lock here, scripts/stress runs
# the tests the directory lists.
work="$(mktemp -d "${TMPDIR:-/tmp}/apcstXXXXXX")"
holder=""
cleanup() {
  [ -z "$holder" ] || kill $holder 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Two cores this test may run on, for scripts/stress.
cpus=()
for range in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
  for cpu in $(seq "${range%-*}" "${range#*-}"); do cpus+=("$cpu"); done
done
[ "${#cpus[@]}" -ge 2 ] || cpus=("${cpus[0]}" "${cpus[0]}")
cores="${cpus[0]},${cpus[1]}"

# hold PATH: a process holds PATH's lock (making the file) until cleanup.
hold() {
  local held sleeper
  exec {held}< <(exec flock -x "$1" sh -c 'echo "$$"; exec sleep 600')
  holder="$holder $!"
  read -r sleeper <&"$held"
  holder="$holder $sleeper"
  exec {held}<&-
}

# A link planted where the lock goes is refused, and nothing is made where
# it points; a lock another process holds is waited for no longer than
# AP_LOCK_TIMEOUT, and the message names the holder.
for script in scripts/test scripts/stress; do
  build="$(mktemp -d "$work/buildXXXXXX")"
  : >"$build/CTestTestfile.cmake"
  ln -s "$build/target" "$build/.suite.lock"
  out="$(AP_BUILD_DIR="$build" AP_LOCK_TIMEOUT=1 timeout 120 \
    "$source_dir/$script" 2>&1)"
  got=$?
  [ "$got" = 2 ] && grep -qF "$build/.suite.lock is a symbolic link" <<<"$out" ||
    fail "$script on a planted link: status $got, output: $out"
  [ ! -e "$build/target" ] || fail "$script made the link's target"

  rm "$build/.suite.lock"
  (umask 077 && : >"$build/.suite.lock")
  exec {held}< <(exec flock -x "$build/.suite.lock" \
    sh -c 'echo "$$"; exec sleep 600')
  holder="$!"
  read -r sleeper <&"$held"
  holder="$holder $sleeper"
  out="$(AP_BUILD_DIR="$build" AP_LOCK_TIMEOUT=1 timeout 120 \
    "$source_dir/$script" 2>&1)"
  got=$?
  [ "$got" = 1 ] && grep -qF "gave up after 1 s waiting for $build/.suite.lock" <<<"$out" &&
    grep -qE "held by pid [0-9]+, user $(id -un): flock " <<<"$out" ||
    fail "$script on a held lock: status $got, output: $out"
  kill $holder 2>/dev/null
  exec {held}<&-
  holder=""
done

# Lock files only their user may open (another user who opens one could
# hold it for ever): a lock file others could open, held meanwhile, is made
# anew rather than waited for.
build="$(mktemp -d "$work/buildXXXXXX")"
echo "add_test(ok true)" >"$build/CTestTestfile.cmake"
(umask 022 && : >"$build/.suite.lock" && : >"$build/.stress-lists.lock")
hold "$build/.suite.lock"
hold "$build/.stress-lists.lock"
out="$(AP_BUILD_DIR="$build" AP_LOCK_TIMEOUT=1 timeout 120 \
  "$source_dir/scripts/stress" --cores="$cores" --runs=1 -R . 2>&1)"
got=$?
[ "$got" = 0 ] || fail "scripts/stress beside held open locks: status $got, output: $out"
for lock in .suite.lock .stress-lists.lock; do
  mode="$(stat -c %a "$build/$lock" 2>&1)"
  [ "$mode" = 600 ] || fail "$lock may be opened by others: mode $mode"
done
kill $holder 2>/dev/null
holder=""

# Every wait for a lock is bounded and names the holder, and a stress run
# stopped while it waits ends at once and leaves nothing behind.
hold "$build/.stress-lists.lock"
AP_BUILD_DIR="$build" AP_LOCK_TIMEOUT=600 "$source_dir/scripts/stress" \
  --cores="$cores" --runs=1 -R . >"$work/waiting.out" 2>&1 &
stress=$!
waiter=""
for _ in $(seq 1200); do
  grep -qF "waiting up to 600 s for $build/.stress-lists.lock, held by pid" \
    "$work/waiting.out" && waiter="$(pgrep -P "$stress" flock)" && break
  sleep 0.1
done
tmpdir="$(tr '\0' '\n' 2>/dev/null <"/proc/$waiter/environ" |
  sed -n 's/^TMPDIR=//p')"
kill -TERM "$stress"
for _ in $(seq 300); do kill -0 "$stress" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$stress" 2>/dev/null; then
  kill -KILL "$stress" $waiter 2>/dev/null
  fail "scripts/stress did not end on TERM while waiting for a lock"
fi
wait "$stress"
got=$?
[ -n "$waiter" ] && [ "$got" = 143 ] && [[ "$tmpdir" == /tmp/aps* ]] &&
  [ ! -e "$tmpdir" ] && ! kill -0 "$waiter" 2>/dev/null ||
  fail "scripts/stress stopped while waiting for its lists' lock: status" \
    "$got, waiter '$waiter', TMPDIR '$tmpdir', output: $(cat "$work/waiting.out")"
kill $holder 2>/dev/null
holder=""

# scripts/stress runs on the caller's cores: by default on two of them, and
# never on others.
if [ "${cpus[0]}" != "${cpus[1]}" ]; then
  out="$(taskset -c "${cpus[0]}" "$source_dir/scripts/stress" \
    --cores="${cpus[0]},${cpus[1]}" 2>&1)"
  got=$?
  [ "$got" = 2 ] && grep -qF "core ${cpus[1]} is not one this process may run on" <<<"$out" ||
    fail "scripts/stress on a core outside its mask: status $got, output: $out"
fi
last="${cpus[${#cpus[@]} - 1]}"
echo "add_test(affinity sh -c \"grep Cpus_allowed_list /proc/self/status >$build/affinity\")" \
  >"$build/CTestTestfile.cmake"
out="$(AP_BUILD_DIR="$build" taskset -c "$last" timeout 120 \
  "$source_dir/scripts/stress" --runs=1 -R . 2>&1)"
got=$?
affinity="$(sed 's/^[^:]*:[[:space:]]*//' "$build/affinity" 2>/dev/null)"
[ "$got" = 0 ] && [ "$affinity" = "$last" ] ||
  fail "scripts/stress under taskset -c $last ran its tests on '$affinity':" \
    "status $got, output: $out"

# ccache keeps its cache where the compile can write: a CCACHE_DIR that
# cannot be written gives way to the build directory's, at every compile.
if command -v ccache >/dev/null && command -v cc >/dev/null; then
  mkdir "$work/cc"
  echo "int f(void) { return 1; }" >"$work/cc/x.c"
  for dir in /proc/ap-no-cache "$work/cc/own"; do
    out="$(CCACHE_DIR="$dir" "$source_dir/cmake/ccache-launch" \
      "$work/cc/build" ccache cc -c "$work/cc/x.c" -o "$work/cc/x.o" 2>&1)"
    got=$?
    used="$work/cc/own"
    [ "$dir" = "$work/cc/own" ] || used="$work/cc/build/ccache"
    [ "$got" = 0 ] && [ -d "$used" ] ||
      fail "a compile with CCACHE_DIR=$dir: status $got, no $used, output: $out"
  done
fi

# A build directory others may write keeps no lock.
build="$(mktemp -d "$work/buildXXXXXX")"
: >"$build/CTestTestfile.cmake"
chmod 0777 "$build"
out="$(AP_BUILD_DIR="$build" timeout 120 "$source_dir/scripts/stress" \
  --cores="$cores" --runs=1 2>&1)"
[ $? = 2 ] && grep -qF "$build can be written by other users" <<<"$out" ||
  fail "scripts/stress on a directory others write: $out"
[ ! -e "$build/.suite.lock" ] || fail "a lock was made where others write"

# What a test leaves in the run's TMPDIR is a line of its own, not a failed
# test; what another program leaves in /tmp meanwhile is not counted; the
# run's directory is gone afterwards.
for leaves in yes no; do
  build="$(mktemp -d "$work/buildXXXXXX")"
  {
    echo "add_test(elsewhere sh -c \"mkdir $work/elsewhere-$leaves &&" \
      "mktemp -d /tmp/apbusXXXXXX >$work/elsewhere-$leaves/path\")"
    echo "add_test(own sh -c \"echo \$TMPDIR >$build/tmpdir\")"
    [ "$leaves" = no ] ||
      echo "add_test(leaves sh -c \"mktemp \$TMPDIR/apleftXXXXXX\")"
  } >"$build/CTestTestfile.cmake"
  out="$(AP_BUILD_DIR="$build" timeout 300 "$source_dir/scripts/stress" \
    --cores="$cores" --runs=1 -R . 2>&1)"
  got=$?
  rm -rf "$(cat "$work/elsewhere-$leaves/path" 2>/dev/null)"
  if [ "$leaves" = yes ]; then
    [ "$got" = 1 ] && grep -qE '^temporary files: +left by the run: apleft[^ ]*$' <<<"$out" ||
      fail "a test's leftover: status $got, output: $out"
  else
    [ "$got" = 0 ] && grep -qE '^temporary files: +none left$' <<<"$out" ||
      fail "another program's file in /tmp: status $got, output: $out"
  fi
  grep -qF "100% tests passed" <<<"$out" ||
    fail "the leftover counted as a failed test: $out"
  tmpdir="$(cat "$build/tmpdir" 2>/dev/null)"
  [[ "$tmpdir" == /tmp/aps* ]] && [ ! -e "$tmpdir" ] ||
    fail "the run's TMPDIR '$tmpdir' was not the run's own, or is left"
done
# The suite's reports: an unknown option is named by every script, .ci/run
# says what it adds, a stress run that runs no test fails, and a skipped
# test is counted apart from the passed ones.
check_commands <<TABLE
2|unknown option --bogus|scripts/ci-cost --bogus
2|unknown option --bogus|scripts/process-memory --bogus
0|Runs scripts/test as CI does: with CI=true|.ci/run --help
TABLE
build="$(mktemp -d "$work/buildXXXXXX")"
{
  echo "add_test(passes true)"
  echo "add_test(skips sh -c \"exit 77\")"
  echo "set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)"
} >"$build/CTestTestfile.cmake"
out="$(AP_BUILD_DIR="$build" timeout 120 "$source_dir/scripts/stress" \
  --cores="$cores" --runs=1 -R no-such-test 2>&1)"
got=$?
[ "$got" = 1 ] && grep -qF "run 1: no test ran" <<<"$out" &&
  grep -qF "1 of 1 runs failed" <<<"$out" ||
  fail "scripts/stress that ran no test: status $got, output: $out"
ctest --test-dir "$build" >"$work/ctest.out" 2>&1
got=$?
counts="$(source "$source_dir/testing/suite-run" &&
  suite_ctest_counts "$work/ctest.out" "$got")"
[ "$counts" = "1 1 0" ] ||
  fail "scripts/test's counts of a passed and a skipped test: '$counts'," \
    "from: $(cat "$work/ctest.out")"
rm -rf "$build/Testing"

# scripts/run-mesh started in the background of a script, where SIGINT
# comes ignored, takes it again: the command it enters its namespaces with
# (here a stand-in that records what it was started with) sees SIGINT
# handled by default.
mkdir "$work/fake-unshare"
cat >"$work/fake-unshare/unshare" <<FAKE
#!/bin/sh
for arg; do last="\$arg"; done
[ "\$last" = true ] && exit 0
grep '^SigIgn:' /proc/self/status >"$work/mesh-signals"
FAKE
chmod +x "$work/fake-unshare/unshare"
PATH="$work/fake-unshare:$PATH" bash -c '"$1/scripts/run-mesh" --no-build \
  --build-dir="$2" & wait' background "$source_dir" "$build_dir" \
  >"$work/mesh.out" 2>&1
ignored="$(sed -n 's/^SigIgn:[[:space:]]*//p' "$work/mesh-signals" 2>/dev/null)"
[ -n "$ignored" ] && (((16#$ignored & 2) == 0)) ||
  fail "scripts/run-mesh in the background kept SIGINT ignored (SigIgn" \
    "'$ignored'): $(cat "$work/mesh.out")"
exit "$status"
