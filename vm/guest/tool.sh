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
# The kernel's own mass-storage function refuses the vendor opcode (after a
# first UNIT ATTENTION): list -v names the refusal with its sense, raw
# refuses the node without --any-node and sends to it with it.
foreign=
for d in /sys/class/scsi_generic/sg*; do
    usb=$(readlink -f "$d/device/../../../..")
    [ "$(cat "$usb/serial" 2> /dev/null)" = FOREIGN0001 ] && foreign=${d##*/}
done
check list_refusal 0 "/dev/$foreign +passed over: the tag query answered CHECK CONDITION: (ILLEGAL REQUEST, asc 0x20|UNIT ATTENTION, asc 0x29)" \
    tqusb list -v
check raw_foreign 3 'is not a supported device: the tag query answered CHECK CONDITION.*add --any-node' \
    tqusb -d "$foreign" raw 0xc5 --param ff02 --from-device --len 4 --hex
check raw_any_node 1 'fixed, current, ILLEGAL REQUEST, asc 0x20' \
    tqusb -d "$foreign" raw 0xc5 --param ff02 --from-device --len 4 --hex --any-node
check write 0 '' tqusb write 0x5001 de ad be ef 01
check read 0 'de ad be ef 01' tqusb read 0x5001 5 --hex
check proc 0 '0x[0-9a-f]+|[0-9]+' tqusb proc sum
check call 0 '06 00 00 00' tqusb call sum 01000000 02000000 03000000 --hex
check vset 0 '' tqusb vset 0x33 0102030405060708
check vget 0 '01 02 03 04 05 06 07 08' tqusb vget 0x33 8 --hex
check second_device 0 '' tqusb -d 2 read 0 16 --hex
check big_read 0 '' tqusb read 0 4M -o /tmp/tool-4m.bin
check usage 2 '' tqusb read
# The wire through the real drivers: one command block, the sense of a
# rejected one (usb-storage's REQUEST SENSE), and every block of a service.
check raw 0 '54 51 4d 42' tqusb raw 0xc5 --param ff02 --from-device --len 4 --hex
check raw_sense 1 'CHECK CONDITION.*ILLEGAL REQUEST|ILLEGAL REQUEST.*asc 0x20' \
    tqusb raw 0xc5 --param 0909 --from-device --len 16 --hex
check very_verbose 0 'sg[0-9]+ > c5 07 00 00 00 00 00 00 00 10 ff 05 00 00 00 00  CMD_LOCK' \
    tqusb -vv proc sum

# Faults on the real kernel, on the device of port 0. A transfer that fails
# (an unplug in the middle of a read or a write, a read that runs past the
# time-out, a refused write, a device function that fails) makes the tool
# exit with an error, and an -o file is never left behind.
dev0=serial:TQVM00000000
out=/tmp/tool-fault.bin

back() {  # waits up to 40 s until the device of port 0 answers again
    n=0
    while [ $n -lt 40 ]; do
        tqusb -d $dev0 read 0 4 --hex > /dev/null 2>&1 && return 0
        sleep 1
        n=$((n + 1))
    done
    return 1
}

fails() {  # NAME FAULT|- COMMAND...: exits non-zero (not 2: usage), no $out afterwards
    name=$1 fault=$2
    shift 2
    [ -z "$only" ] || [ "$only" = "$name" ] || return 0
    # Over USB/IP (TQVM_RELAY set) an unplug on the device host ends the
    # export for good; taking an export back and giving it again is what
    # the USB/IP link faults test.
    case "${TQVM_RELAY:+usbip}:$name" in usbip:unplug_*) return 0 ;; esac
    rm -f $out
    if [ "$fault" != - ] && [ "$(tqvm-ctl 0 fault $fault)" != ok ]; then
        echo "TQVM FAIL tool.$name: the device refused the fault '$fault'"
        failed=1
        return
    fi
    msg=$("$@" 2>&1)
    status=$?
    if [ "$status" -eq 0 ] || [ "$status" -eq 2 ]; then
        echo "TQVM FAIL tool.$name: '$*' exited $status: $(echo "$msg" | head -3 | tr '\n' ' ')"
        failed=1
    elif [ -e $out ]; then
        echo "TQVM FAIL tool.$name: '$*' failed (exit $status) but left $out behind"
        failed=1
    elif ! back; then
        echo "TQVM FAIL tool.$name: the device did not answer again afterwards"
        failed=1
    else
        echo "TQVM NOTE tool.$name: exit $status: $(echo "$msg" | head -1)"
        echo "TQVM PASS tool.$name"
    fi
    tqvm-ctl 0 clear > /dev/null 2>&1
}

fails unplug_mid_read 'unplug=1500 on=memread after=8 count=1' \
    tqusb -d $dev0 read 0 4M -o $out
fails unplug_mid_write 'unplug=1500 on=memwrite after=8 count=1' \
    tqusb -d $dev0 write 0 -i /tmp/tool-4m.bin
fails timed_out_read 'delay=8000000 on=memread after=3 count=1' \
    tqusb -d $dev0 --timeout 2 read 0 1M -o $out
fails refused_write 'check=0x07/0x27/0x00 on=memwrite count=1' \
    tqusb -d $dev0 write 0x6000 01 02 03 04
fails failing_call - tqusb -d $dev0 call fail 01020304

# SIGTERM while the sg driver carries a request of a service: the tool
# lets the request and the service end, then ends with 143. A handler run
# in the thread that waits in SG_IO would make the kernel send the request
# a second time (SA_RESTART), and the device would count the repeated
# procaddr as a command out of order.
stat0() {  # the value of one counter of the device of port 0
    tqvm-ctl 0 stats | tr ' ' '\n' | sed -n "s/^$1=//p"
}
signal_in_flight() {
    name=signal_in_flight
    [ -z "$only" ] || [ "$only" = "$name" ] || return 0
    before=$(stat0 violations)
    tqvm-ctl 0 fault delay=4000000 on=procaddr count=1 > /dev/null
    tqusb -d $dev0 proc sum > /dev/null 2>&1 &
    pid=$!
    n=0
    while [ "$(stat0 lock_held)" != 1 ] && [ $n -lt 200 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    sleep 0.5  # inside the delayed procaddr now
    kill -TERM $pid
    wait $pid
    status=$?
    after=$(stat0 violations)
    tqvm-ctl 0 clear > /dev/null 2>&1
    if [ $n -ge 200 ]; then
        echo "TQVM FAIL tool.$name: the service did not open"
        failed=1
    elif [ "$status" -ne 143 ]; then
        echo "TQVM FAIL tool.$name: exit $status after SIGTERM, expected 143"
        failed=1
    elif [ "$after" != "$before" ]; then
        echo "TQVM FAIL tool.$name: the device counted $((after - before)) protocol violations (a request sent twice): $(tqvm-ctl 0 stats | tr ' ' '\n' | grep last_violation)"
        failed=1
    elif ! back; then
        echo "TQVM FAIL tool.$name: the device did not answer again afterwards"
        failed=1
    else
        echo "TQVM PASS tool.$name"
    fi
}
signal_in_flight
exit $failed
