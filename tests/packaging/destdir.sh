#!/bin/sh
# SPDX-License-Identifier: MIT
# A staged install, as distribution packages make them: DESTDIR=STAGE with a
# prefix that does not exist on this machine. Every file must land under
# STAGE, and the generated files must name the prefix, not STAGE.
#   destdir.sh CMAKE BUILD STAGE LIBDIR PYTHONDIR
set -u
cmake=$1 build=$2 stage=$3 libdir=$4 pydir=$5
case $libdir in *i386*) bits=32 ;; *) bits=64 ;; esac
prefix=/tqusb-staged-prefix-$$
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

rm -rf "$stage"
mkdir -p "$stage"
if ! DESTDIR="$stage" "$cmake" --install "$build" --prefix "$prefix" >"$stage.log" 2>&1; then
  cat "$stage.log"; echo "FAIL: staged install"; exit 1
fi
if [ -e "$prefix" ]; then
  bad "files were written to $prefix itself, outside DESTDIR: $(find "$prefix" -type f | head -3)"
  rm -rf "$prefix"
fi
root="$stage$prefix"
for f in "$libdir/libtqusb.so.1.0.0" include/tqusb.h "$libdir/pkgconfig/tqusb.pc" \
         "$libdir/cmake/tqusb/tqusbConfig.cmake" "$pydir/tqusb/_install$bits.py" share/man/man3/tqusb.3; do
  [ -f "$root/$f" ] && ok "$f staged" || bad "$f missing under $root"
done
pc="$root/$libdir/pkgconfig/tqusb.pc"
grep -qx "prefix=$prefix" "$pc" 2>/dev/null && ok "tqusb.pc names the prefix $prefix" ||
  bad "tqusb.pc prefix is $(grep '^prefix=' "$pc" 2>/dev/null), not $prefix"
if grep -rqs "$stage" "$pc" "$root/$libdir/cmake/tqusb" "$root/$pydir/tqusb/_install$bits.py"; then
  bad "generated files name the staging directory $stage"
else
  ok "generated files do not name the staging directory"
fi
# The manifest lists what a package would contain, as paths under the
# prefix (without DESTDIR), each of them staged.
manifest="$build/install_manifest.txt"
if [ -f "$manifest" ]; then
  while read -r f; do
    case $f in
      "$prefix"/*) [ -e "$stage$f" ] || [ -L "$stage$f" ] || bad "manifest entry $f was not staged" ;;
      *) bad "manifest entry $f is not a path under the prefix $prefix" ;;
    esac
  done <"$manifest"
  ok "install manifest: $(grep -c . "$manifest") paths under the prefix, all staged"
fi
rm -rf "$stage"
exit $status
