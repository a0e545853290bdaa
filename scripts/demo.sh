#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, the device simulator and the tqusb tool (x86_64), then
# shows what the tool does against simulated devices: list the devices,
# write and read device memory, look up and call a device function, set and
# get vendor data, and what a mistake looks like.
#
#   scripts/demo.sh                      # build in build/demo (the preset demo)
#   TQUSB_BUILD_DIR=/tmp/b scripts/demo.sh   # build somewhere else
#
# On a fresh Debian 12 machine run it as root once: it installs the few
# packages this build needs (scripts/deps.sh --demo: a compiler, CMake and
# the 32-bit C library) when one is missing. The tests need more; the test
# command (scripts/test.sh) installs those.
set -euo pipefail
cd "$(dirname "$0")/.."

heading() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
[ -t 1 ] || heading() { printf '\n== %s\n' "$*"; }

# ---- packages
missing=$(scripts/deps.sh --demo --check 2>/dev/null || true)
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    heading "Installing the packages the demonstration needs"
    scripts/deps.sh --demo
  else
    # names the packages and the command that installs them
    scripts/deps.sh --demo || true
    echo "demo: or run this script as root, which installs them" >&2
    exit 1
  fi
fi

# ---- build: only what the demonstration runs
heading "Building libtqusb, tqusb-sim and tqusb"
jobs=$(nproc 2>/dev/null || echo 4)
# Without the tests, benchmarks and the system tier, which need packages
# that the demonstration does not.
if [ -n "${TQUSB_BUILD_DIR:-}" ]; then
  build=$TQUSB_BUILD_DIR
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DTQUSB_BUILD_BENCH=OFF -DTQUSB_BUILD_VM=OFF >/dev/null
else
  build=build/demo
  cmake --preset demo >/dev/null
fi
cmake --build "$build" --parallel "$jobs" --target tqusb tqusb_tool tqusb-sim >/dev/null
tool_dir=$(cd "$build/tools" && pwd)
sim=$(cd "$build/sim/bin" && pwd)/tqusb-sim
echo "built in $build"

# ---- the demonstration, all under one simulator run so that the devices
# keep what is written to them from one command to the next
export PATH="$tool_dir:$PATH"
# Hex dumps also when this script's output goes to a file or a pager.
hex=""
[ -t 1 ] || hex="--hex"
export hex

"$sim" --devices 0,2 --foreign 1 -- bash -c '
set -u
heading() { if [ -t 1 ]; then printf "\n\033[1m== %s\033[0m\n" "$*"; else printf "\n== %s\n" "$*"; fi; }
run() { printf "$ %s\n" "$*"; "$@"; }

heading "Simulated: TQ devices at /dev/sg0 and /dev/sg2, another kind of disk at /dev/sg1"
run tqusb list -v

heading "Write device memory, read it back"
run tqusb write 0x1000 48 65 6c 6c 6f 2c 20 64 65 76 69 63 65 21
run tqusb read 0x1000 32 $hex

heading "A larger transfer into a file (a progress bar shows on a terminal)"
run tqusb -d sg2 read 0 8M -o "$TQSIM_RUN_DIR/memory.bin"
ls -l "$TQSIM_RUN_DIR/memory.bin" | awk "{print \$5, \"bytes in memory.bin\"}"

heading "Look up the device function \"sum\" and call it with the words 1, 2 and 3"
run tqusb proc sum
run tqusb call sum 01000000 02000000 03000000 $hex
echo "(the first little-endian word now holds the sum, 6)"

heading "Vendor data: set with code 0x10, get it back"
run tqusb vset 0x10 de ad be ef 00 01 02 03
run tqusb vget 0x10 8 $hex
run tqusb --json vget 0x10 8

heading "Mistakes: one line that says what is wrong, and an exit status per kind"
run tqusb read 0xfffffff0 32 || echo "(exit status $?)"
run tqusb -d 3 read 0 16 || echo "(exit status $?)"
'
echo
echo "Next: 'tqusb --help', 'man -l docs/man/tqusb.1', or run your own program under"
echo "      $sim -- ./my-app"
