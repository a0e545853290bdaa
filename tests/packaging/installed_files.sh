#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks what `cmake --install` put under PREFIX.
#   installed_files.sh PREFIX LIBDIR PYTHONDIR [PYTHON]
# PYTHON: an interpreter that can load this build's library; with it, the
# installed module must find the installed library by itself.
# Environment: PROGRAMS, the programs this build makes (the tool, the
# simulator), and BUILD_DIR; a program that has an install rule in the build
# must be in bin/, and with both installed, the installed simulator must run
# the installed tool.
set -u
prefix=$1 libdir=$2 pydir=$3 python=${4:-}
case $libdir in *i386*) bits=32 ;; *) bits=64 ;; esac
: "${PROGRAMS:=}" "${BUILD_DIR:=}"
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

# A regular file that exists and is not empty.
need_file() {
  if [ -f "$prefix/$1" ] && [ ! -L "$prefix/$1" ] && [ -s "$prefix/$1" ]; then ok "$1"; else bad "missing or empty file $1"; fi
}
# A symbolic link whose target is exactly $2 (relative, in the same directory).
need_link() {
  if [ -L "$prefix/$1" ] && [ "$(readlink "$prefix/$1")" = "$2" ]; then ok "$1 -> $2"
  else bad "$1 should be a symbolic link to $2 (is: $(readlink "$prefix/$1" 2>/dev/null || echo none))"; fi
}

# The multiarch directory, so that a 32-bit and a 64-bit build share a prefix.
case $libdir in
  lib/x86_64-linux-gnu | lib/i386-linux-gnu) ok "library directory $libdir" ;;
  *) bad "library directory $libdir is not lib/x86_64-linux-gnu or lib/i386-linux-gnu" ;;
esac
need_file "$libdir/libtqusb.so.1.0.0"
need_link "$libdir/libtqusb.so.1" libtqusb.so.1.0.0
need_link "$libdir/libtqusb.so" libtqusb.so.1
soname=$(objdump -p "$prefix/$libdir/libtqusb.so.1.0.0" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libtqusb.so.1 ] && ok "soname $soname" || bad "soname is '$soname', not libtqusb.so.1"
# An installed library must not point back into the build tree.
rpath=$(objdump -p "$prefix/$libdir/libtqusb.so.1.0.0" | awk '$1 == "RUNPATH" || $1 == "RPATH" { print $2 }')
[ -z "$rpath" ] && ok "no RPATH/RUNPATH" || bad "installed library carries RPATH/RUNPATH $rpath"

need_file include/tqusb.h
cmp -s "$prefix/include/tqusb.h" "$(dirname "$0")/../../include/tqusb.h" && ok "header is the source header" ||
  bad "installed tqusb.h differs from include/tqusb.h"

pc="$prefix/$libdir/pkgconfig/tqusb.pc"
need_file "$libdir/pkgconfig/tqusb.pc"
if [ -f "$pc" ]; then
  grep -qx "prefix=$prefix" "$pc" && ok "tqusb.pc prefix is the install prefix" || bad "tqusb.pc prefix is not $prefix: $(grep '^prefix=' "$pc")"
  grep -qx 'Version: 1.0.0' "$pc" && ok "tqusb.pc version" || bad "tqusb.pc lacks Version: 1.0.0"
  if command -v pkg-config >/dev/null; then
    PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --validate tqusb && ok "pkg-config --validate" || bad "pkg-config --validate tqusb"
    libs=$(echo $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --libs tqusb))
    [ "$libs" = "-L$prefix/$libdir -ltqusb" ] && ok "pkg-config --libs: $libs" || bad "pkg-config --libs gives '$libs'"
  fi
fi

for f in tqusbConfig.cmake tqusbConfigVersion.cmake tqusbTargets.cmake; do
  need_file "$libdir/cmake/tqusb/$f"
done
grep -q 'add_library(tqusb::tqusb SHARED IMPORTED)' "$prefix/$libdir/cmake/tqusb/tqusbTargets.cmake" 2>/dev/null &&
  ok "tqusbTargets.cmake defines tqusb::tqusb" || bad "tqusbTargets.cmake does not define tqusb::tqusb"
# Include and library paths must lead into the prefix, never back into the
# source tree (the prefix itself may lie inside a build tree).
src_root=$(cd "$(dirname "$0")/../.." && pwd)
if grep -rqsE "$src_root/(include|src)([/\";]|$)" "$prefix/$libdir/cmake/tqusb" "$pc"; then
  bad "installed package files name the source tree: $(grep -rhoE "$src_root/(include|src)[^\";]*" "$prefix/$libdir/cmake/tqusb" "$pc" | head -1)"
else
  ok "package files do not name the source tree"
fi

# The simulator's control API for users' own tests.
if [ -n "$PROGRAMS" ] && [ "${PROGRAMS#*tqusb-sim}" != "$PROGRAMS" ]; then
  need_file include/tqsim/tqsim_control.h
  need_file include/tqsim/firmware/firmware.h
  need_file "$libdir/libtqsim-control.a"
  need_file "$libdir/pkgconfig/tqsim-control.pc"
  for f in tqsim-controlConfig.cmake tqsim-controlConfigVersion.cmake tqsim-controlTargets.cmake; do
    need_file "$libdir/cmake/tqsim-control/$f"
  done
  if command -v pkg-config >/dev/null; then
    libs=$(echo $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --libs --cflags tqsim-control))
    [ "$libs" = "-I$prefix/include/tqsim -L$prefix/$libdir -ltqsim-control" ] &&
      ok "pkg-config tqsim-control: $libs" || bad "pkg-config --cflags --libs tqsim-control gives '$libs'"
  fi
  # The archive is the users': no sanitizer runtime, position-independent.
  if nm -A "$prefix/$libdir/libtqsim-control.a" 2>/dev/null | grep -q '__asan_\|__tsan_'; then
    bad "libtqsim-control.a needs a sanitizer runtime"
  else
    ok "libtqsim-control.a needs no sanitizer runtime"
  fi
fi

need_file share/man/man3/tqusb.3
need_file share/man/man1/tqusb-sim.1
for fn in EnumAvailableDevice GetFirstAvailableDevice ConnectToDevice ConnectIsAvailable \
          MemoryRead MemoryWrite GetProcAddress Call VenderCmd_GetData VenderCmd_SetData \
          Cfg_DeviceTimeOutGet Cfg_DeviceTimeOutSet; do
  page="$prefix/share/man/man3/TqUSB_$fn.3"
  if [ "$(cat "$page" 2>/dev/null)" = ".so man3/tqusb.3" ]; then :; else bad "share/man/man3/TqUSB_$fn.3 is not a link page to tqusb.3"; fi
done
if command -v man >/dev/null; then
  # The link pages must lead to the real page (man resolves .so in MANPATH).
  out=$(MANPATH="$prefix/share/man" MANWIDTH=80 man 3 TqUSB_Call 2>/dev/null | grep -c 'TqUSB_EnumAvailableDevice')
  [ "${out:-0}" -gt 0 ] && ok "man 3 TqUSB_Call shows tqusb(3)" || bad "man 3 TqUSB_Call does not show tqusb(3)"
fi
# The tool's page is installed when the tool's author has written it.
if [ -f "$(dirname "$0")/../../docs/man/tqusb.1" ]; then need_file share/man/man1/tqusb.1; fi
if command -v groff >/dev/null; then
  for page in share/man/man3/tqusb.3 share/man/man1/tqusb-sim.1; do
    [ -f "$prefix/$page" ] || continue
    out=$(groff -man -Tutf8 -ww -z "$prefix/$page" 2>&1)
    [ -z "$out" ] && ok "$page renders without warnings" || bad "$page: $out"
  done
fi

need_file lib/udev/rules.d/70-tqusb.rules
need_file lib/udev/tqusb-probe
need_file share/bash-completion/completions/tqusb
need_file "$pydir/tqusb/__init__.py"
need_file "$pydir/tqusb/_install$bits.py"
# Its distribution metadata, for importlib.metadata.
version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$prefix/$pydir/tqusb/__init__.py" 2>/dev/null)
need_file "$pydir/tqusb-$version.dist-info/METADATA"
if [ -f "$prefix/$pydir/tqusb/_install$bits.py" ]; then
  rel=$(sed -n 's/^LIBRARY_DIR = "\(.*\)"$/\1/p' "$prefix/$pydir/tqusb/_install$bits.py")
  [ -f "$prefix/$pydir/tqusb/$rel/libtqusb.so.1" ] && ok "_install$bits.py leads to libtqusb.so.1" ||
    bad "_install$bits.py LIBRARY_DIR '$rel' does not lead to libtqusb.so.1"
fi

for prog in $PROGRAMS; do
  if [ -n "$BUILD_DIR" ] && ! find "$BUILD_DIR" -name cmake_install.cmake -exec grep -lE "TYPE EXECUTABLE FILES \".*/$prog\"" {} + 2>/dev/null | grep -q .; then
    echo "not checked: the build has no install rule for $prog"
    continue
  fi
  if [ -x "$prefix/bin/$prog" ] && [ -f "$prefix/bin/$prog" ]; then ok "bin/$prog"; else bad "missing program bin/$prog"; fi
done
if [ -x "$prefix/bin/tqusb-sim" ] && [ -x "$prefix/bin/tqusb" ]; then
  out=$(cd / && LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/tqusb-sim" --devices 0 -- "$prefix/bin/tqusb" list 2>&1)
  if echo "$out" | grep -q '/dev/sg0'; then ok "installed tqusb-sim runs the installed tool"
  else bad "installed tqusb-sim -- tqusb list did not list /dev/sg0: $out"; fi
fi

if [ -n "$python" ]; then
  loaded=$(cd / && env -u TQUSB_LIBRARY PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
    'import tqusb; tqusb.load_library(); print(tqusb._lib._name)' 2>&1)
  [ "$loaded" = "$prefix/$libdir/libtqusb.so.1" ] && ok "installed Python module loads $loaded" ||
    bad "installed Python module loaded '$loaded', not $prefix/$libdir/libtqusb.so.1"
  meta=$(cd / && PYTHONPATH="$prefix/$pydir" "$python" -c \
    'import importlib.metadata as m; d = m.distribution("tqusb"); print(d.version, d.locate_file("tqusb"))' 2>&1)
  [ "$meta" = "$version $prefix/$pydir/tqusb" ] && ok "importlib.metadata: tqusb $version, installed in $pydir" ||
    bad "importlib.metadata of the installed module gave '$meta'"
fi

[ $status -eq 0 ] && echo "all installed files present" || echo "installed tree under $prefix is incomplete"
exit $status
