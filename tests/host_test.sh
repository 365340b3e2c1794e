#!/usr/bin/env bash
# The command-line host end to end: exit statuses, messages and output.
# usage: host_test.sh EXAMPLES_DIR TOOL [TOOL_ARGS...]   (TOOL may be "wine x.exe", "wine64 x.exe")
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

# Failures: status, and a message naming the file and saying why in the
# system's words.
echo precious >"$work/keep.obj"
run 1 scale "$work/missing.obj" 2 "$work/keep.obj"
stderr_has "'.*missing.obj': No such file or directory"
[ "$(cat "$work/keep.obj")" = precious ] || fail "output touched after a failed read"
mkdir "$work/folder"
while IFS='|' read -r status in out reason; do
  run "$status" scale "$in" 2 "$out"
  stderr_has "$reason"
done <<EOT
1|$work/folder|$work/out.obj|'.*folder': Is a directory
2|$work/lid.obj|$work/no/such/dir/out.obj|'.*out.obj': No such file or directory
2|$work/lid.obj|$work/folder|'.*folder': Is a directory
2|$work/lid.obj|$work/lid.obj/out.obj|'.*out.obj': Not a directory
EOT

run 0 delete "$work/neg.obj"
[ ! -e "$work/neg.obj" ] || fail "delete left the file"
run 1 delete "$work/neg.obj"
stderr_has "'.*neg.obj': No such file or directory"

# A symbolic link as the output stays a link and its file gets the model, in
# every build (under Wine the link is one the Windows side cannot tell from a
# file by its attributes).
printf 'the previous model\n' >"$work/target.obj"
ln -s target.obj "$work/link.obj"
run 0 scale "$work/lid.obj" 2.5 "$work/link.obj"
[ -L "$work/link.obj" ] || fail "the output link became a file"
tr -d '\r' <"$work/target.obj" | cmp -s - "$work/out.lf" || fail "the link's file does not hold the model"

under_wine=false
[[ "$(basename "${tool[0]}")" == wine* ]] && under_wine=true  # wine or wine64
# root reads and writes everything, so files the caller may not read or
# write are tried as nobody (natively; Wine's prefix is root's own).
as_other=()
if ! $under_wine && [ "$(id -u)" -eq 0 ]; then
  as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 755 "$work"
cp "$work/lid.obj" "$work/readonly.obj" && chmod 444 "$work/readonly.obj"
"${as_other[@]}" "${tool[@]}" scale "$work/lid.obj" 2 "$work/readonly.obj" 2>"$work/stderr"
[ $? -eq 2 ] || fail "read-only output: not status 2"
stderr_has "'.*readonly.obj': Permission denied"
cmp -s "$work/lid.obj" "$work/readonly.obj" || fail "read-only output changed"

# Reasons that need another user or a file system of their own: Linux only
# (mount namespaces of an unprivileged user), not under Wine.
if $under_wine; then
  echo "skipping the unreadable-input, read-only and full-disk cases under Wine"
elif ! unshare -rm true 2>/dev/null; then
  fail "unshare -rm is not available: the read-only and full-disk cases cannot run"
else
  cp "$work/lid.obj" "$work/secret.obj" && chmod 000 "$work/secret.obj"
  "${as_other[@]}" "${tool[@]}" scale "$work/secret.obj" 2 /dev/null 2>"$work/stderr"
  [ $? -eq 1 ] || fail "unreadable input: not status 1"
  stderr_has "'.*secret.obj': Permission denied"
  # The tool runs in a private mount namespace over a small tmpfs.
  in_mount() {  # in_mount MOUNT_OPTIONS SETUP ARGS...
    local options=$1 setup=$2; shift 2
    mkdir -p "$work/mnt"
    unshare -rm sh -c 'mount -t tmpfs -o "$1" none "$2" && eval "$3" && shift 3 && exec "$@"' \
      sh "$options" "$work/mnt" "$setup" "${tool[@]}" "$@" >"$work/stdout" 2>"$work/stderr"
  }
  in_mount size=64k,ro true scale "$work/lid.obj" 2 "$work/mnt/out.obj"
  [ $? -eq 2 ] || fail "read-only file system: not status 2"
  stderr_has "'.*out.obj': Read-only file system"
  in_mount size=64k 'echo previous >"$2/out.obj" && mount -o remount,ro "$2"' \
    scale "$work/lid.obj" 2 "$work/mnt/out.obj"
  [ $? -eq 2 ] || fail "existing output on a read-only file system: not status 2"
  stderr_has "'.*out.obj': Read-only file system"
  in_mount size=64k 'cat /dev/zero >"$2/filler" 2>/dev/null; true' \
    scale "$work/lid.obj" 2 "$work/mnt/out.obj"
  [ $? -eq 2 ] || fail "full file system: not status 2"
  stderr_has "'.*out.obj': No space left on device"
fi

# Usage errors: 64 and a message.
run 64 scale "$work/lid.obj" 2x "$work/out.obj"; stderr_has "FACTOR"
run 64 scale "$work/lid.obj" "" "$work/out.obj"
run 64 scale "$work/lid.obj" 2
run 64 frobnicate
run 64
run 64 --library "$work/nothing.so" version; stderr_has "cannot load"
run 64 --library "$work/lid.obj" version
run 64 --library "$work/nothing.so" --version; stderr_has "cannot load"
run 64 --version scale
run 64 help me

# Help and versions, as other command-line tools give them.
for help in --help -h help; do
  run 0 $help
  grep -q "^usage: corvalen" "$work/stdout" || fail "$help prints no usage"
  grep -q "70 the library returned" "$work/stdout" || fail "$help does not list exit status 70"
  [ ! -s "$work/stderr" ] || fail "$help wrote to stderr"
done
run 0 --version
tr -d '\r' <"$work/stdout" >"$work/versions"
grep -qx 'corvalen [0-9]*\.[0-9]*\.[0-9]*' "$work/versions" || fail "--version lacks the host's version: $(cat "$work/versions")"
grep -qx 'library 1\.3 (.*Corvalen\.[dlso]*)' "$work/versions" || fail "--version lacks the library's: $(cat "$work/versions")"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "host tests passed"
