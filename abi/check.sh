#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the built library with the ABI baseline of its architecture and
# fails on any difference: a removed or changed function, variable or type,
# and also an added one (an addition must be recorded with update.sh, in the
# same change, so that it is a decision and not an accident).
#
#   abi/check.sh ARCH LIB       ARCH: x86_64 or i386; LIB: the built libtqusb.so.1
#
# Exit status: 0 same ABI, 1 ABI differs or the check could not run,
# 77 no baseline for ARCH yet (ctest reports the test as skipped).
set -u
. "$(dirname "$0")/abidw.sh"
arch=$1 lib=$2
baseline="$abi_root/abi/tqusb-$arch.abi"

if [ ! -f "$baseline" ]; then
  echo "SKIP: no ABI baseline $baseline yet; record one with abi/update.sh $lib"
  exit 77
fi
if [ "$(abi_arch "$lib")" != "$arch" ]; then
  echo "FAIL: $lib is not an $arch library"
  exit 1
fi
# Without DWARF abidw sees symbols only, and type changes would go unnoticed.
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "SKIP: $lib has no debug information, so its types cannot be compared;"
  echo "      build with -g (CMAKE_BUILD_TYPE RelWithDebInfo or Debug, as the presets do)"
  exit 77
fi
fresh=$(mktemp "${TMPDIR:-/tmp}/tqusb-abi.XXXXXX")
trap 'rm -f "$fresh"' EXIT
abi_dump "$lib" "$fresh" || { echo "FAIL: abidw could not read $lib"; exit 1; }

abidiff "$baseline" "$fresh"
rc=$?
if [ $rc -eq 0 ]; then
  echo "ABI of $lib matches $baseline"
  exit 0
fi
# abidiff: bit 1 error, bit 2 usage error, bit 4 ABI change, bit 8
# incompatible change.
if [ $((rc & 3)) -ne 0 ]; then
  echo "FAIL: abidiff could not compare (status $rc)"
elif [ $((rc & 8)) -ne 0 ]; then
  echo "FAIL: incompatible ABI change against $baseline (see above)."
  echo "      Existing applications would break: undo it, or raise SOVERSION."
else
  echo "FAIL: the ABI differs from $baseline (see above)."
  echo "      If the change is intended, run abi/update.sh $lib and commit the new baseline."
fi
exit 1
