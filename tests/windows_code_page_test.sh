#!/usr/bin/env bash
# The Windows build under the Japanese ANSI code page (932), which Wine takes
# from the locale: output names whose double-byte characters have the byte
# of "\" (0x5C) as their second byte. The test is told the code page it
# must run under, so that it fails, rather than skips, where Wine gives
# another.
# usage: windows_code_page_test.sh TESTS_PROGRAM LOADER...
set -u
tests=$1; shift
loader=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalen-cp932.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The locale itself, for Wine's Unix side; the code page check below is
# what decides.
mkdir -p "$work/locales"
if ! localedef -i ja_JP -f UTF-8 "$work/locales/ja_JP.UTF-8" >"$work/localedef.log" 2>&1; then
  echo "note: localedef ja_JP.UTF-8 failed: $(head -c 300 "$work/localedef.log")"
fi

LOCPATH=$work/locales LC_ALL=ja_JP.UTF-8 CORVALEN_CODE_PAGE=932 \
  "${loader[@]}" "$tests" --gtest_color=no \
  --gtest_filter='WindowsOutput.NamesWithABackslashByteInsideACharacter*' \
  >"$work/tests.log" 2>&1
status=$?
cat "$work/tests.log"
if [ $status -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test\.' "$work/tests.log" ||
  grep -q 'SKIPPED' "$work/tests.log"; then
  echo "FAIL: the code page 932 test did not pass (status $status)"
  exit 1
fi
echo "code page 932 test passed"
