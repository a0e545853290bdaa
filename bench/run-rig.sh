#!/bin/sh
# SPDX-License-Identifier: MIT
# Figures of the simulator rig: raw SG_IO round trip and 64 KiB throughput.
#   bench/run-rig.sh [BUILD_DIR] [google benchmark options...]
# BUILD_DIR defaults to build/x86_64; it must have been built with the
# benchmarks (TQUSB_BUILD_BENCH and Google Benchmark installed).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/x86_64}
[ $# -gt 0 ] && shift
sim=$build/sim/bin/tqusb-sim
bench=$build/bench/bench_rig
for f in "$sim" "$bench"; do
    [ -x "$f" ] || { echo "run-rig.sh: $f not built" >&2; exit 2; }
done
exec "$sim" -- "$bench" "$@"
