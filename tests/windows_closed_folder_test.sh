#!/usr/bin/env bash
# A folder that takes no new file while the output in it may be written, as
# the Windows build meets it under Wine: an immutable folder (chattr +i),
# where creating a file fails with ERROR_ACCESS_DENIED and the file already
# there can still be written. Made here, beside the build (a TMPDIR on tmpfs
# may not take the flag), as the Windows test program cannot make it;
# skipped (77) where the file system or the caller cannot.
# usage: windows_closed_folder_test.sh TESTS_PROGRAM LOADER...
set -u
tests=$1; shift
loader=("$@")
work=$(mktemp -d "$PWD/corvalen-closed.XXXXXX")
folder=$work/closed
trap 'chattr -i "$folder" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$folder"
printf 'the previous model\n' >"$folder/out.obj"
if ! chattr +i "$folder" 2>/dev/null; then
  echo "skipped: no immutable folder can be made here"
  exit 77
fi

# Wine's drive Z: is the Unix root.
CORVALEN_CLOSED_FOLDER="Z:${folder//\//\\}" "${loader[@]}" "$tests" \
  --gtest_color=no --gtest_also_run_disabled_tests \
  --gtest_filter='WindowsOutput.DISABLED_FolderThatTakesNoNewFile*' \
  >"$work/tests.log" 2>&1
status=$?
cat "$work/tests.log"
if [ $status -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test\.' "$work/tests.log"; then
  echo "FAIL: the closed folder test did not pass (status $status)"
  exit 1
fi
echo "closed folder test passed"
