#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the C and the C++ example against an installed tqusb, the way an
# application would, and runs them against simulated devices; then builds
# the CI example (examples/sim-ci: an application and its test, which
# injects faults through the installed control API of the simulator) and
# runs its test under the installed tqusb-sim, as its CI job does.
#
#   consumer.sh METHOD PREFIX LIBDIR WORKDIR [SIM]
#
# METHOD  cmake (find_package(tqusb)) or pkgconfig (the examples' Makefiles)
# PREFIX  an installed tree (see install_tree.sh); LIBDIR relative to it
# SIM     tqusb-sim; without it the examples are only built
#
# Environment: CC, CXX (compilers of the build under test), ARCH_FLAGS
# (e.g. -m32), EXTRA_FLAGS (e.g. sanitizer flags), TOOLCHAIN (a CMake
# toolchain file, for the cmake method).
set -eu
method=$1 prefix=$2 libdir=$3 work=$4 sim=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../../examples"
: "${CC:=cc}" "${CXX:=c++}" "${ARCH_FLAGS:=}" "${EXTRA_FLAGS:=}" "${TOOLCHAIN:=}"
warn="-Wall -Wextra -Werror"

rm -rf "$work"
mkdir -p "$work"

build_cmake() { # language dir
  src="$examples/$2" out="$work/$2"
  tc=""
  [ -n "$TOOLCHAIN" ] && tc="-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN"
  # No CMAKE_PREFIX_PATH beyond the install: the package must be found there.
  cmake -S "$src" -B "$out" $tc -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_C_FLAGS="$ARCH_FLAGS $EXTRA_FLAGS $warn" -DCMAKE_CXX_FLAGS="$ARCH_FLAGS $EXTRA_FLAGS $warn" \
    -DCMAKE_EXE_LINKER_FLAGS="$ARCH_FLAGS $EXTRA_FLAGS" >"$out.log" 2>&1 &&
    cmake --build "$out" >>"$out.log" 2>&1 || { cat "$out.log"; echo "FAIL: cmake build of examples/$2" >&2; exit 1; }
  grep -q "tqusb_DIR:PATH=$prefix/" "$out/CMakeCache.txt" ||
    { echo "FAIL: find_package(tqusb) did not use $prefix: $(grep tqusb_DIR "$out/CMakeCache.txt")" >&2; exit 1; }
  echo "built examples/$2 with find_package(tqusb) from $prefix"
}

build_make() { # dir
  out="$work/$1"
  mkdir -p "$out"
  PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" \
    make -C "$out" -f "$examples/$1/Makefile" VPATH="$examples/$1" \
    CC="$CC $ARCH_FLAGS" CXX="$CXX $ARCH_FLAGS" \
    CFLAGS="-O2 -g $EXTRA_FLAGS $warn" CXXFLAGS="-O2 -g -std=c++17 $EXTRA_FLAGS $warn" \
    LDFLAGS="$EXTRA_FLAGS" >"$out.log" 2>&1 || { cat "$out.log"; echo "FAIL: make of examples/$1" >&2; exit 1; }
  grep -q -- "-I$prefix/include" "$out.log" ||
    { cat "$out.log"; echo "FAIL: make did not take the flags of $prefix/$libdir/pkgconfig/tqusb.pc" >&2; exit 1; }
  echo "built examples/$1 with pkg-config from $prefix"
}

case $method in
  cmake) build_cmake C c; build_cmake CXX cpp ;;
  pkgconfig) build_make c; build_make cpp ;;
  *) echo "unknown method $method" >&2; exit 2 ;;
esac

# The CI example: the installed simulator comes first on PATH, as
# /usr/bin/tqusb-sim does for a packaged install.
sim_ci() {
  out="$work/sim-ci"
  tc=""
  [ -n "$TOOLCHAIN" ] && tc="-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN"
  case $method in
    cmake)
      PATH="$prefix/bin:$PATH" cmake -S "$examples/sim-ci" -B "$out" $tc -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
        -DCMAKE_C_FLAGS="$ARCH_FLAGS $EXTRA_FLAGS $warn" -DCMAKE_CXX_FLAGS="$ARCH_FLAGS $EXTRA_FLAGS $warn" \
        -DCMAKE_EXE_LINKER_FLAGS="$ARCH_FLAGS $EXTRA_FLAGS" >"$out.log" 2>&1 &&
        cmake --build "$out" >>"$out.log" 2>&1 || { cat "$out.log"; echo "FAIL: cmake build of examples/sim-ci" >&2; exit 1; }
      grep -q "tqsim-control_DIR:PATH=$prefix/" "$out/CMakeCache.txt" ||
        { echo "FAIL: find_package(tqsim-control) did not use $prefix" >&2; exit 1; }
      (cd "$out" && PATH="$prefix/bin:$PATH" ctest -V) >>"$out.log" 2>&1 ||
        { cat "$out.log"; echo "FAIL: the CI example's test (ctest) under the installed tqusb-sim" >&2; exit 1; }
      ;;
    pkgconfig)
      mkdir -p "$out"
      PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" \
        make -C "$out" -f "$examples/sim-ci/Makefile" VPATH="$examples/sim-ci" \
        CC="$CC $ARCH_FLAGS" CXX="$CXX $ARCH_FLAGS" \
        CFLAGS="-O2 -g $EXTRA_FLAGS $warn" CXXFLAGS="-O2 -g -std=c++17 $EXTRA_FLAGS $warn" \
        LDFLAGS="$EXTRA_FLAGS" >"$out.log" 2>&1 || { cat "$out.log"; echo "FAIL: make of examples/sim-ci" >&2; exit 1; }
      grep -q -- "-I$prefix/include/tqsim" "$out.log" ||
        { cat "$out.log"; echo "FAIL: make did not take the flags of tqsim-control.pc" >&2; exit 1; }
      LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" \
        make -C "$out" -f "$examples/sim-ci/Makefile" VPATH="$examples/sim-ci" \
        TQUSB_SIM="$prefix/bin/tqusb-sim" check >>"$out.log" 2>&1 ||
        { cat "$out.log"; echo "FAIL: make check of examples/sim-ci under the installed tqusb-sim" >&2; exit 1; }
      ;;
  esac
  grep -qE '^(1: )?ok: a transient EIO is tried again$' "$out.log" ||
    { cat "$out.log"; echo "FAIL: the CI example's test did not run its fault cases" >&2; exit 1; }
  echo "examples/sim-ci built with $method and its test passed under the installed tqusb-sim"
}
# Its test needs the simulator, installed beside the library.
[ -n "$sim" ] && sim_ci

if [ -z "$sim" ]; then
  echo "built only: no simulator in this build"
  exit 0
fi

# The pkg-config builds carry no run path; the loader finds the installed
# library through LD_LIBRARY_PATH, as it would through ld.so.conf.
export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
for prog in c/tqusb-example-c cpp/tqusb-example-cpp; do
  bin="$work/$prog"
  # The program must run against the installed library, not the build tree's.
  resolved=$(ldd "$bin" 2>/dev/null | awk '$1 == "libtqusb.so.1" { print $3 }')
  case $resolved in
    "$prefix/$libdir/libtqusb.so.1") ;;
    *) echo "FAIL: $prog resolves libtqusb.so.1 to '$resolved', not the installed one" >&2; exit 1 ;;
  esac
  # Two devices at sg1 and sg4 and a foreign disk at sg2: the example uses
  # handle 1 (sg1) and must report both supported devices.
  rc=0
  out=$("$sim" --devices 1,4 --foreign 2 -- "$bin" 2>&1) || rc=$?
  if [ $rc -ne 0 ]; then
    echo "$out"; echo "FAIL: $prog under tqusb-sim exited with status $rc" >&2; exit 1
  fi
  echo "$out"
  for line in "found device: handle 1" "found device: handle 2" "all steps passed"; do
    echo "$out" | grep -qx "$line" || { echo "FAIL: $prog did not print '$line'" >&2; exit 1; }
  done
  if echo "$out" | grep -q "found device: handle 3"; then
    echo "FAIL: $prog was given a handle for the foreign device" >&2; exit 1
  fi
done
echo "both examples ran against the simulator"
