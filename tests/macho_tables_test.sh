#!/usr/bin/env bash
# What the built macOS dylib shows the dynamic loader: file kind, install
# name and versions, the libraries it loads in order, its exported symbols,
# and the static initialiser of the line store with its registered teardown.
# A universal file must hold exactly the slices named, and every check runs
# on each of them.
# usage: macho_tables_test.sh OTOOL NM LIBRARY                (one architecture)
#        macho_tables_test.sh OTOOL NM LIBRARY LIPO ARCH...   (universal)
#        (llvm-otool, llvm-nm, llvm-lipo)
set -u
otool=$1 nm=$2 universal=$3; shift 3
failures=0
prefix=
fail() { echo "FAIL: $prefix$*"; failures=$((failures + 1)); }

# check_slice FILE [ARCH]: every check on one architecture's image. (The
# body is not indented: its multi-line expected texts must start in column 1.)
check_slice() {
local lib=$1 arch=${2:-}
kind=$(file -b "$lib")
case "$arch:$kind" in
:"Mach-O 64-bit x86_64 dynamically linked shared library"* | :"Mach-O i386 dynamically linked shared library"*) ;;
x86_64:"Mach-O 64-bit x86_64 dynamically linked shared library"*) ;;
arm64:"Mach-O 64-bit arm64 dynamically linked shared library"*) ;;
*) fail "not a Mach-O ${arch:-x86} dylib: $kind" ;;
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
}

if [ $# -eq 0 ]; then
  check_slice "$universal"
else
  lipo=$1; shift
  want_archs=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  got_archs=$("$lipo" -archs "$universal" | tr ' ' '\n' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$got_archs" = "$want_archs" ] || fail "slices: '$got_archs', wanted '$want_archs'"
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvalen-macho.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for arch in "$@"; do
    prefix="$arch slice: "
    if "$lipo" "$universal" -thin "$arch" -output "$work/$arch.dylib"; then
      check_slice "$work/$arch.dylib" "$arch"
    else
      fail "no slice"
    fi
  done
  prefix=
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "Mach-O tables as expected"
