#!/usr/bin/env bash
# The command-line host end to end: exit statuses, messages and output.
# usage: host_test.sh EXAMPLES_DIR TOOL [TOOL_ARGS...]   (TOOL may be "wine x.exe")
set -u
examples=$1; shift
tool=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalen-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run EXPECTED_STATUS ARGS... ; leaves stdout in $work/stdout, stderr in $work/stderr
run() {
  local want=$1; shift
  "${tool[@]}" "$@" >"$work/stdout" 2>"$work/stderr"
  local got=$?
  [ "$got" -eq "$want" ] || fail "corvalen $* exited $got, wanted $want ($(head -c 300 "$work/stderr"))"
}
stderr_has() { grep -q -- "$1" "$work/stderr" || fail "stderr lacks '$1': $(head -c 300 "$work/stderr")"; }

cp "$examples/teapot-lid.obj" "$work/lid.obj"

run 0 version
[ "$(tr -d '\r' <"$work/stdout")" = "1.3" ] || fail "version printed '$(cat "$work/stdout")'"

run 0 scale "$work/lid.obj" 2.5 "$work/out.obj"
tr -d '\r' <"$work/out.obj" >"$work/out.lf"
head -n 1 "$work/out.lf" | grep -qx '# Resized by Corvalen plugin for ZBrush' || fail "no header line"
grep -qx 'v -2.5 0 -2.5' "$work/out.lf" || fail "first vertex not rescaled"
grep -qx 'v 0.15625 0.625 0.15625' "$work/out.lf" || fail "knob vertex not rescaled"
[ "$(wc -l <"$work/out.lf")" -eq $(($(wc -l <"$work/lid.obj") + 1)) ] || fail "line count"
diff <(grep -v '^v ' "$work/lid.obj") <(tail -n +2 "$work/out.lf" | grep -v '^v ') >/dev/null ||
  fail "non-vertex lines changed"

# Negative factors are factors, not options; they leave values unscaled.
run 0 scale "$work/lid.obj" -2 "$work/neg.obj"
grep -q '^v -1 0 -1' "$work/neg.obj" || fail "-2 did not leave the model unscaled"
run 0 scale "$work/lid.obj" 1e-46 "$work/tiny.obj"
run 0 scale "$work/lid.obj" inf "$work/inf.obj"
grep -q '^v -Infinity NaN -Infinity' "$work/inf.obj" || fail "inf factor"

# Failures: status and a message naming the file.
echo precious >"$work/keep.obj"
run 1 scale "$work/missing.obj" 2 "$work/keep.obj"
stderr_has "missing.obj"
[ "$(cat "$work/keep.obj")" = precious ] || fail "output touched after a failed read"
run 2 scale "$work/lid.obj" 2 "$work/no/such/dir/out.obj"
stderr_has "out.obj"

run 0 delete "$work/neg.obj"
[ ! -e "$work/neg.obj" ] || fail "delete left the file"
run 1 delete "$work/neg.obj"
stderr_has "neg.obj"

# Usage errors: 64 and a message.
run 64 scale "$work/lid.obj" 2x "$work/out.obj"; stderr_has "FACTOR"
run 64 scale "$work/lid.obj" "" "$work/out.obj"
run 64 scale "$work/lid.obj" 2
run 64 frobnicate
run 64
run 64 --library "$work/nothing.so" version; stderr_has "cannot load"
run 64 --library "$work/lid.obj" version
run 0 --help; grep -q "usage" "$work/stdout" || fail "--help prints no usage"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "host tests passed"
