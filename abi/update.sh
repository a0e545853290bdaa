#!/bin/sh
# SPDX-License-Identifier: MIT
# Records the ABI baseline of one or more built libraries, each under the
# name of its architecture (abi/tqusb-x86_64.abi, abi/tqusb-i386.abi).
#
#   abi/update.sh [LIB...]
#
# Without arguments it takes the libraries of the x86_64 and x86 preset
# builds (build/x86_64/src/libtqusb.so.1, build/x86/src/libtqusb.so.1).
# Build with debug information (the presets' RelWithDebInfo), never with the
# sanitizers.
set -eu
. "$(dirname "$0")/abidw.sh"
if [ $# -eq 0 ]; then
  set -- "$abi_root/build/x86_64/src/libtqusb.so.1" "$abi_root/build/x86/src/libtqusb.so.1"
fi
for lib in "$@"; do
  [ -f "$lib" ] || { echo "no library $lib (build it first)" >&2; exit 1; }
  arch=$(abi_arch "$lib")
  [ "$arch" != unknown ] || { echo "$lib: not an x86_64 or i386 ELF file" >&2; exit 1; }
  if nm -D "$lib" | grep -q ' U __asan_'; then
    echo "$lib is a sanitizer build; record the baseline from a plain build" >&2
    exit 1
  fi
  out="$abi_root/abi/tqusb-$arch.abi"
  abi_dump "$lib" "$out"
  echo "recorded $out from $lib"
done
