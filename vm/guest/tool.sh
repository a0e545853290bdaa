#!/bin/sh
# SPDX-License-Identifier: MIT
# The command-line tool against the devices of the virtual machine: listing,
# memory, procedures and vendor data, and its exit status for bad usage.
#   tool.sh [TEST]
only=$1
failed=0

check() {  # NAME EXPECTED-STATUS PATTERN COMMAND...
    name=$1 want=$2 pattern=$3
    shift 3
    [ -z "$only" ] || [ "$only" = "$name" ] || return 0
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" -ne "$want" ]; then
        echo "TQVM FAIL tool.$name: '$*' exited $status, expected $want: $(echo "$out" | head -3 | tr '\n' ' ')"
        failed=1
    elif [ -n "$pattern" ] && ! echo "$out" | grep -qiE "$pattern"; then
        echo "TQVM FAIL tool.$name: '$*' printed no '$pattern': $(echo "$out" | head -3 | tr '\n' ' ')"
        failed=1
    else
        echo "TQVM PASS tool.$name"
    fi
}

check list 0 'sg[0-9]' tqusb list
check list_verbose 0 'tag|other|foreign|passed' tqusb list -v
check write 0 '' tqusb write 0x5001 de ad be ef 01
check read 0 'de ad be ef 01' tqusb read 0x5001 5 --hex
check proc 0 '0x[0-9a-f]+|[0-9]+' tqusb proc sum
check call 0 '06 00 00 00' tqusb call sum 01000000 02000000 03000000 --hex
check vset 0 '' tqusb vset 0x33 0102030405060708
check vget 0 '01 02 03 04 05 06 07 08' tqusb vget 0x33 8 --hex
check second_device 0 '' tqusb -d 2 read 0 16 --hex
check big_read 0 '' tqusb read 0 4M -o /tmp/tool-4m.bin
check usage 2 '' tqusb read
exit $failed
