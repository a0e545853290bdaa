#!/bin/sh
# SPDX-License-Identifier: MIT
# The sg3_utils programs on a fresh simulated device, as in the system
# tier, compared with their output on the kernel (sg3.ref).
#   compare_sg3.sh TQUSB_SIM
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "device sg0 serial=TQVM00000000 block=none" > "$tmp/probe.scn"
"$1" --scenario "$tmp/probe.scn" -- sh "$here/sg3.sh" /dev/sg0 > "$tmp/out" 2>&1
if diff -u "$here/sg3.ref" "$tmp/out"; then
    echo "sg3_utils: the same output as on the kernel"
    exit 0
fi
echo "sg3_utils: the simulator answers otherwise than the kernel (above: - kernel, + simulator)"
exit 1
