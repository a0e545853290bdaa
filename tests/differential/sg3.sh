#!/bin/sh
# SPDX-License-Identifier: MIT
# sg3_utils programs against one sg node, as a new user runs them; each
# program's output and exit status, with the node's name as /dev/sgN, so
# that the kernel's and the simulator's answers compare line by line.
#
#   sg3.sh NODE [BINDIR]
node=$1
bin=${2:-}
[ -n "$bin" ] && PATH=$bin:$PATH
# `"$@" | sed` loses the program's status; keep it through a file.
run() {
    echo "== $*" | sed 's|/dev/sg[0-9]*|/dev/sgN|g'
    "$@" > /tmp/sg3.out.$$ 2>&1
    status=$?
    sed 's|/dev/sg[0-9]*|/dev/sgN|g' /tmp/sg3.out.$$
    rm -f /tmp/sg3.out.$$
    echo "exit status $status"
}
run sg_inq "$node"
run sg_vpd -p sn "$node"
run sg_vpd -p di "$node"
run sg_turs "$node"
run sg_readcap "$node"
run sg_readcap -l "$node"
run sg_requests "$node"
run sg_modes "$node"
run sg_luns "$node"
run sg_opcodes "$node"
run sg_sync "$node"
run sg_raw -r 4 "$node" c5 07 00 00 00 00 00 00 00 04 ff 02 00 00 00 00
run sg_read if="$node" bs=512 count=64
run sg_dd if="$node" of=/dev/null bs=512 count=256
