#!/usr/bin/env bash
# A full disk as the Windows build meets it under Wine: a file size limit
# (ulimit -f), beyond which Wine's writes and SetEndOfFile fail as they do
# on a full disk. Runs the tests that need it, then (where a mount namespace
# can be had) the test of a full temporary folder, then the command-line
# host on a long output path, whose message must give no wrong reason.
# usage: windows_full_disk_test.sh TESTS_PROGRAM TOOL_PROGRAM LOADER...
set -u
tests=$1 tool=$2; shift 2
loader=("$@")
limit_kib=1024
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalen-full.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Wine's server does some of the file work, so it must run under the limit
# too: a server of this script's own, on a copy of the prefix (hard links;
# Wine saves the registry to a new file, and its saves fail under the
# limit), started by the first limited program and ended at the end.
prefix=$work/prefix
cp -al "${WINEPREFIX:-$HOME/.wine}" "$prefix" || { echo "FAIL: no copy of the prefix"; exit 1; }
export WINEPREFIX=$prefix
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
# SIGXFSZ ignored: a write beyond the limit then fails instead of ending
# the process.
limited() { (trap '' XFSZ && ulimit -f "$limit_kib" && exec "$@"); }

CORVALEN_FILE_SIZE_LIMIT=$((limit_kib * 1024)) limited "${loader[@]}" "$tests" \
  --gtest_color=no --gtest_also_run_disabled_tests \
  --gtest_filter='WindowsOutput.DISABLED_FullDisk*' >"$work/tests.log" 2>&1
status=$?
cat "$work/tests.log"
{ [ $status -eq 0 ] && grep -q '^\[  PASSED  \] 1 test\.' "$work/tests.log"; } ||
  fail "the full-disk tests did not pass (status $status)"

# The held output's temporary files in a folder of their own that fills: a
# tmpfs of 16 MiB, mounted in a mount namespace of this test's own (where
# one can be had: root), with a Wine server of its own, started there.
if unshare -m true 2>/dev/null; then
  mkdir -p "$work/temp"
  cp -al "$prefix" "$work/prefix-temp" || fail "no copy of the prefix"
  WINEPREFIX=$work/prefix-temp unshare -m bash -c 'mount -t tmpfs -o size=16m tmpfs "$1" || exit 1
    folder=$1 tests=$2; shift 2
    CORVALEN_TEMP_FOLDER=$folder exec "$@" "$tests" --gtest_color=no \
      --gtest_also_run_disabled_tests \
      --gtest_filter="WindowsOutput.DISABLED_FullTemporaryFolder*"' \
    _ "$work/temp" "$tests" "${loader[@]}" >"$work/temp.log" 2>&1
  status=$?
  WINEPREFIX=$work/prefix-temp wineserver -k >/dev/null 2>&1
  cat "$work/temp.log"
  { [ $status -eq 0 ] && grep -q '^\[  PASSED  \] 1 test\.' "$work/temp.log"; } ||
    fail "the full temporary folder test did not pass (status $status)"
else
  echo "skipped: no mount namespace for a full temporary folder"
fi

# A model whose output is twice the limit, written to a path beyond the
# longest (written in place): 2 and the old file kept; no reason is guessed
# that is not the failure's.
awk 'BEGIN { for (i = 0; i < 120000; i++) print "v 5555 6666 7777" }' >"$work/in.obj"
long=$work/$(printf 'm%.0s' $(seq 1 240)).obj
for exists in no yes; do
  rm -f "$long"
  [ $exists = no ] || echo precious >"$long"
  limited "${loader[@]}" "$tool" scale "$work/in.obj" 2 "$long" 2>"$work/stderr"
  status=$?
  echo "existing=$exists: $(cat "$work/stderr")"
  [ $status -eq 2 ] || fail "existing=$exists: status $status, wanted 2"
  if grep -q -e "No such file or directory" -e "Cannot allocate memory" "$work/stderr"; then
    fail "existing=$exists: a wrong reason: $(cat "$work/stderr")"
  fi
  if [ $exists = yes ]; then
    [ "$(cat "$long")" = precious ] || fail "the existing output was not kept"
  else
    [ ! -e "$long" ] || fail "a new output was left behind"
  fi
done

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "full-disk tests passed"
