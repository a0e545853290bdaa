#!/bin/sh
# SPDX-License-Identifier: MIT
# Remakes tests/recording/data: the stories of stories.sh recorded on the
# real kernel by the system tier (vm/guest/record.sh), with the bus capture
# of the same run, copied out of the machine and into the tree.
#   tests/recording/make_data.sh [BUILD]   BUILD: the x86 build (build/x86)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/x86}
"$root/vm/run.sh" --build "$build" --only record
[ -f "$build/tqvm-record/gadget.rec" ] || {
    echo "make_data.sh: the machine made no recordings (see $build/tqvm-console.log)" >&2
    exit 1
}
rm -rf "$root/tests/recording/data"
cp -r "$build/tqvm-record" "$root/tests/recording/data"
echo "tests/recording/data: remade; replay them with ctest -L recording"
