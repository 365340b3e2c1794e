#!/usr/bin/env bash
# What the built macOS dylib shows the dynamic loader: file kind, install
# name and versions, the libraries it loads in order, its exported symbols,
# and the static initialiser of the line store with its registered teardown.
# usage: macho_tables_test.sh OTOOL NM LIBRARY   (llvm-otool and llvm-nm)
set -u
otool=$1 nm=$2 lib=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

kind=$(file -b "$lib")
case "$kind" in
"Mach-O 64-bit x86_64 dynamically linked shared library"* | "Mach-O i386 dynamically linked shared library"*) ;;
*) fail "not a Mach-O x86 dylib: $kind" ;;
esac

# otool -L: the first line names the file, the second is the image's own
# LC_ID_DYLIB, then one line per LC_LOAD_DYLIB in load order.
libraries=$("$otool" -L "$lib" | sed 1d | sed -E 's/^[[:space:]]+//')
want_id='/usr/local/lib/Corvalen.dylib (compatibility version 1.0.0, current version 1.0.0)'
[ "$(head -n 1 <<<"$libraries")" = "$want_id" ] ||
  fail "install name and versions: $(head -n 1 <<<"$libraries")"
loads=$(sed 1d <<<"$libraries" | sed -E 's/ \(compatibility.*//')
want_loads='/System/Library/Frameworks/Carbon.framework/Versions/A/Carbon
/usr/lib/libc++.1.dylib
/usr/lib/libgcc_s.1.dylib
/usr/lib/libSystem.B.dylib'
[ "$loads" = "$want_loads" ] || fail "loaded libraries differ:"$'\n'"$(diff <(echo "$want_loads") <(echo "$loads"))"

# nm -m: "(undefined) external NAME (from LIBRARY)" for imports, "(SEG,SECT)
# external NAME" for definitions the image exports.
symbols=$("$nm" -m "$lib")
from_carbon=$(grep -F '(from Carbon)' <<<"$symbols")
[ -z "$from_carbon" ] || fail "imports from Carbon:"$'\n'"$from_carbon"
exports=$(grep -v '(undefined)' <<<"$symbols" | grep -E '\) (weak )?external ' |
  sed -E 's/.* external //' | sort)
want_exports=$(sort <<'EOT'
_FileDelete
_ScaleOBJModel
_Version
_inOBJ
__Z11LeanReadOBJPKcf
__Z12LeanWriteOBJPKc
__ZN8Corvalen10HelloWorldEPKc
EOT
)
[ "$exports" = "$want_exports" ] || fail "exported symbols differ:"$'\n'"$(diff <(echo "$want_exports") <(echo "$exports"))"

# The line store is built by a static initialiser and torn down through
# __cxa_atexit when the image is unloaded.
grep -qE '\(undefined\) external ___cxa_atexit \(from libSystem\)' <<<"$symbols" ||
  fail "no ___cxa_atexit import"
"$otool" -l "$lib" | grep -qE 'sectname __(mod_init_func|init_offsets)$' ||
  fail "no initialiser section"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "Mach-O tables as expected"
