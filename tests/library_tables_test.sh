#!/usr/bin/env bash
# What the built library shows the loader: its machine, its exported symbols
# and, for the Windows DLL, its ordinals, its name and the DLLs it imports from.
# usage: library_tables_test.sh elf LIBRARY MACHINE        (as readelf names it)
#        library_tables_test.sh pe OBJDUMP LIBRARY VERSION FORMAT   (pei-i386, pei-x86-64)
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

case "$1" in
elf)
  lib=$2 machine=$3
  got_machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
  [ "$got_machine" = "$machine" ] || fail "machine '$got_machine', wanted '$machine'"
  got=$(nm -D --defined-only "$lib" | c++filt | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort)
  want=$(sort <<'EOT'
Corvalen::HelloWorld(char const*)
FileDelete
LeanReadOBJ(char const*, float)
LeanWriteOBJ(char const*)
ScaleOBJModel
Version
inOBJ[abi:cxx11]
EOT
)
  [ "$got" = "$want" ] || fail "dynamic symbols differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
  ;;
pe)
  objdump=$2 lib=$3 format=$5
  "$objdump" -f "$lib" | grep -q "file format $format\$" ||
    fail "not $format: $("$objdump" -f "$lib" | grep 'file format')"
  table=$("$objdump" -p "$lib")
  grep -q $'^Name[ \t]*[0-9a-f]* Corvalen.dll$' <<<"$table" || fail "export directory does not name Corvalen.dll"
  grep -q $'^Ordinal Base[ \t]*1$' <<<"$table" || fail "ordinal base is not 1"
  # "[Ordinal/Name Pointer] Table" lines: "[   0] FileDelete" is ordinal base+0.
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | sed 1d | grep '^\s*\[' |
    sed -E 's/^\s*\[\s*([0-9]+)\]\s+(.*)$/\1 \2/' | awk '{ print $1 + 1, $2 }')
  want=$'1 FileDelete\n2 ScaleOBJModel\n3 Version'
  [ "$exports" = "$want" ] || fail "exports differ:"$'\n'"$exports"
  dlls=$(grep 'DLL Name:' <<<"$table" | awk '{ print $3 }' | sort -f | tr '\n' ' ')
  [ "$dlls" = "KERNEL32.dll msvcrt.dll " ] || fail "imports from: $dlls"
  # The version resource's strings (UTF-16), each value after its key.
  version=$4
  resource=$(strings -el "$lib")
  value() { grep -A1 -x "$1" <<<"$resource" | sed -n 2p; }
  [ "$(value OriginalFilename)" = Corvalen.dll ] || fail "version resource: OriginalFilename '$(value OriginalFilename)'"
  [ "$(value FileVersion)" = "$version" ] || fail "version resource: FileVersion '$(value FileVersion)', wanted $version"
  [ "$(value ProductVersion)" = "$version" ] || fail "version resource: ProductVersion '$(value ProductVersion)'"
  [ -n "$(value FileDescription)" ] || fail "version resource: no FileDescription"
  ;;
*) echo "usage: $0 elf LIBRARY MACHINE | pe OBJDUMP LIBRARY VERSION FORMAT" >&2; exit 64 ;;
esac

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "library tables as expected"
