#!/bin/sh
# SPDX-License-Identifier: MIT
# The x86_64 and the 32-bit x86 build installed into one prefix: neither
# overwrites the other's library, pkg-config file or CMake package; the
# examples of each word size build against their own package and run; the
# Python module loads the library of its interpreter's word size.
#   multiarch.sh BUILD64 BUILD32 PREFIX
# (scripts/test.sh runs it after both builds.)
set -u
b64=$1 b32=$2 prefix=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

rm -rf "$prefix"
for b in "$b64" "$b32"; do
  cmake --install "$b" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; echo "FAIL: install of $b"; exit 1; }
done
ok "installed $b64 and then $b32 into $prefix"

class() { od -An -tx1 -j4 -N1 "$1" 2>/dev/null | tr -d ' '; }
for t in x86_64-linux-gnu:02 i386-linux-gnu:01; do
  d=lib/${t%%:*} want=${t##*:}
  [ "$(class "$prefix/$d/libtqusb.so.1.0.0")" = "$want" ] && ok "$d/libtqusb.so.1.0.0 is the $d build" ||
    bad "$d/libtqusb.so.1.0.0 missing or of the other word size"
  grep -qx "libdir=\${prefix}/$d" "$prefix/$d/pkgconfig/tqusb.pc" 2>/dev/null && ok "$d/pkgconfig/tqusb.pc names $d" ||
    bad "$d/pkgconfig/tqusb.pc does not name its own library directory"
done

sim64=$(find "$b64/sim/bin" -name tqusb-sim -type f | head -1)
CC=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$b64/CMakeCache.txt") CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$b64/CMakeCache.txt") \
  sh "$here/consumer.sh" cmake "$prefix" lib/x86_64-linux-gnu "$prefix.consumer64" "$sim64" >"$prefix.c64.log" 2>&1 &&
  ok "64-bit examples built and run against the shared prefix" || { cat "$prefix.c64.log"; bad "64-bit consumer"; }
ARCH_FLAGS=-m32 TOOLCHAIN=$(cd "$here/../.." && pwd)/cmake/i686-linux-gnu.cmake CC=gcc CXX=g++ \
  sh "$here/consumer.sh" cmake "$prefix" lib/i386-linux-gnu "$prefix.consumer32" "$sim64" >"$prefix.c32.log" 2>&1 &&
  ok "32-bit examples built and run against the shared prefix" || { cat "$prefix.c32.log"; bad "32-bit consumer"; }

pydir=$(sed -n 's/^TQUSB_PYTHON_DIR:[A-Z]*=//p' "$b64/CMakeCache.txt")
for bits in 64 32; do
  [ -f "$prefix/$pydir/tqusb/_install$bits.py" ] && ok "$pydir/tqusb/_install$bits.py" || bad "$pydir/tqusb/_install$bits.py missing"
done
py=/usr/bin/python3
[ -x $py ] || py=python3
loaded=$(cd / && env -u TQUSB_LIBRARY PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 $py -c \
  'import tqusb; tqusb.load_library(); print(tqusb._lib._name)' 2>&1)
[ "$loaded" = "$prefix/lib/x86_64-linux-gnu/libtqusb.so.1" ] && ok "64-bit python3 loads the 64-bit library of the shared prefix" ||
  bad "64-bit python3 loaded '$loaded'"
[ $status -eq 0 ] && rm -rf "$prefix" "$prefix".*
exit $status
