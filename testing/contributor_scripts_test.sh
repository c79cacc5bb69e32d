#!/usr/bin/env bash
# What a contributor reads holds: scripts/test --help names every stage and
# setting the README gives, the test binaries of the build are named by the
# README's rule, and scripts/node-memory says what to do when it finds no
# node.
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
exit "$status"
