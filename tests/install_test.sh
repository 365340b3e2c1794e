#!/usr/bin/env bash
# Installs a build into a fresh prefix and packs it with cpack, then checks
# each layout and runs the host found there (version, --version, scale): it
# must load the library installed with it, not the one in the build folder.
# usage: install_test.sh CMAKE CPACK BUILD_DIR KIND PACKAGE_FILE EXAMPLES [EMULATOR...]
#   KIND: windows | unix | macos (macos: layout only, nothing runs here)
set -u
cmake=$1 cpack=$2 build=$3 kind=$4 package=$5 examples=$6; shift 6
emulator=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalen-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

case "$kind" in
windows) host=corvalen.exe files="corvalen.exe Corvalen.dll README.md LICENSE" ;;
unix) host=bin/corvalen files="bin/corvalen lib/Corvalen.so share/doc/Corvalen/README.md share/doc/Corvalen/LICENSE" ;;
macos) host="" files="lib/Corvalen.dylib share/doc/Corvalen/README.md share/doc/Corvalen/LICENSE" ;;
*) echo "unknown kind $kind" >&2; exit 64 ;;
esac

check_tree() {  # check_tree WHAT ROOT
  local what=$1 root=$2 f
  for f in $files; do [ -f "$root/$f" ] || fail "$what lacks $f"; done
  local extra
  extra=$(cd "$root" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(tr ' ' '\n' <<<"$files" | sort))
  [ -z "$extra" ] || fail "$what holds more than expected: $extra"
  [ -n "$host" ] || return 0
  local tool=("${emulator[@]}" "$root/$host")
  local got
  got=$("${tool[@]}" version 2>&1 | tr -d '\r')
  [ "$got" = 1.3 ] || fail "$what: version printed '$got'"
  # The library the host loaded is the one in this tree, whose folder name
  # only this tree has.
  got=$("${tool[@]}" --version 2>&1 | tr -d '\r')
  grep -qi "^library 1\.3 (.*$(basename "$root").*Corvalen\.\(so\|dll\))$" <<<"$got" ||
    fail "$what: --version does not show the installed library: $got"
  "${tool[@]}" scale "$examples/teapot-lid.obj" 2.5 "$work/out.obj" || fail "$what: scale failed"
  tr -d '\r' <"$work/out.obj" | grep -qx 'v -2.5 0 -2.5' || fail "$what: scale did not rescale"
  rm -f "$work/out.obj"
}

"$cmake" --install "$build" --prefix "$work/installed-prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
check_tree "the installed prefix" "$work/installed-prefix"

mkdir -p "$work/unpacked"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
if [ -f "$work/packages/$package" ]; then
  (cd "$work/unpacked" && "$cmake" -E tar xf "$work/packages/$package")
  top=${package%.zip}; top=${top%.tar.gz}
  [ -d "$work/unpacked/$top" ] || fail "$package does not unpack into $top/"
  check_tree "the package $package" "$work/unpacked/$top"
else
  fail "cpack made no $package: $(ls "$work/packages" 2>&1)"
fi

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "install and package as expected"
