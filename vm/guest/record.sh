#!/bin/sh
# SPDX-License-Identifier: MIT
# Recording on the real kernel: tqusb-sim --record of the stories of
# tests/recording/stories.sh against the device of port 0 and the kernel's
# mass-storage function of port 2, with tcpdump capturing port 0's bus
# through usbmon meanwhile; the recordings replayed in the machine; what
# recording costs a 64 MiB read. Everything the host's tests use leaves the
# machine on the console as "TQVM FILE record.tar BASE64" lines, which
# vm/run.sh turns into BUILD/tqvm-record/.
#   record.sh [TEST]   TEST: made, default_devices, replay, capture, cost
only=${1:-}
out=/tmp/record
sim=/tqvm/sim/bin/tqusb-sim
stories=/tqvm/record/stories.sh
failed=0
rm -rf $out
mkdir -p $out/vm $out/replay

pass() { echo "TQVM PASS record.$1"; }
fail() {
    echo "TQVM FAIL record.$1: $2"
    failed=1
}
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }

port_node() {  # PORT: /dev/sgN of the device on that port
    for s in /sys/class/scsi_generic/sg*; do
        case $(readlink -f "$s/device") in
            */dummy_hcd.$1/*) [ -e "/dev/${s##*/}" ] && echo "/dev/${s##*/}" && return 0 ;;
        esac
    done
    return 1
}

# The device of port 0 as new: unplugged, renewed (memory and counters as
# at the start), plugged again; the recordings start from there, so that
# the firmware model, which starts new, can be checked against them.
fresh0() {
    tqvm-ctl 0 unplug forever > /dev/null
    n=0
    while port_node 0 > /dev/null && [ $n -lt 100 ]; do
        n=$((n + 1))
        sleep 0.1
    done
    tqvm-ctl 0 renew > /dev/null
    tqvm-ctl 0 plug > /dev/null
    n=0
    until port_node 0 > /dev/null; do
        n=$((n + 1))
        [ $n -gt 300 ] && return 1
        sleep 0.1
    done
}

back0() {  # waits until the device of port 0 answers again (after the delayed read)
    n=0
    while [ $n -lt 40 ]; do
        tqusb -d serial:TQVM00000000 read 0 4 > /dev/null 2>&1 && return 0
        sleep 1
        n=$((n + 1))
    done
    return 1
}

fresh0 || { fail made "the device of port 0 did not come back"; exit 1; }
node0=$(port_node 0)
node1=$(port_node 1)
node2=$(port_node 2)
i0=${node0#/dev/sg} i1=${node1#/dev/sg} i2=${node2#/dev/sg}
# A UNIT ATTENTION the mass-storage function still holds goes now, not
# into the recording.
sg_turs "$node2" > /dev/null 2>&1
echo "NODE0=$node0 NODE2=$node2" > $out/nodes
# The faults that the device of port 0 shows in faults.rec, for the model.
printf 'device sg%s\nfault sg%s check=0x07/0x27/0x00 on=memwrite count=1\nfault sg%s delay=8000000 on=memread count=1\n' \
    $i0 $i0 $i0 > $out/faults.scn

tqvm-modprobe usbmon > /dev/null 2>&1
bus0=$(readlink -f "/sys/class/scsi_generic/sg$i0/device" | sed -n 's#.*/usb\([0-9]*\)/.*#\1#p')
capture=
if [ -x /tqvm/bin/tcpdump ] && [ -e "/dev/usbmon$bus0" ]; then
    echo "TQVM NOTE record: capturing usbmon$bus0"
    # -Z root: the machine has no user tcpdump to drop to
    tcpdump -Z root -i "usbmon$bus0" -s 0 -U -w $out/gadget.pcap > $out/tcpdump.log 2>&1 &
    capture=$!
    n=0
    until grep -q listening $out/tcpdump.log 2> /dev/null || [ $n -gt 100 ]; do
        n=$((n + 1))
        sleep 0.1
    done
fi

$sim --record $out/gadget.rec --devices $i0,$i1 -- sh $stories gadget $out/vm/gadget
s1=$?
$sim --record $out/faults.rec --devices $i0,$i1 -- env CTL="tqvm-ctl 0" sh $stories faults $out/vm/faults
s2=$?
# The capture holds the stories alone, not the reads that wait for the device.
[ -n "$capture" ] && kill -INT $capture && wait $capture
back0 || fail made "the device of port 0 did not answer after the delayed read"
tqvm-ctl 0 clear > /dev/null
$sim --record $out/polls.rec --devices $i0 -- env NODE0=$node0 sh $stories polls $out/vm/polls
s3=$?
$sim --record $out/foreign.rec --devices $i2 -- env NODE2=$node2 sh $stories foreign $out/vm/foreign
s4=$?

if want made; then
    why=
    [ "$s1$s2$s3$s4" = 0000 ] || why="tqusb-sim exited $s1 $s2 $s3 $s4"
    for f in gadget faults polls foreign; do
        [ "$(head -1 $out/$f.rec 2> /dev/null)" = "tqusb-recording 1" ] || why="$why; no $f.rec"
    done
    for s in list write read call vset vget; do
        [ "$(cat $out/vm/gadget/$s.status)" = 0 ] || why="$why; gadget $s exited $(cat $out/vm/gadget/$s.status)"
    done
    [ "$(cat $out/vm/faults/refused_write.status)" != 0 ] || why="$why; the refused write succeeded"
    [ "$(cat $out/vm/faults/timed_out_read.status)" != 0 ] || why="$why; the timed-out read succeeded"
    grep -q 'host=03' $out/faults.rec || why="$why; faults.rec holds no time-out"
    grep -q 'sense=70' $out/faults.rec || why="$why; faults.rec holds no sense"
    grep -q '^device sg[0-9]* kind=supported usb=[0-9]' $out/gadget.rec ||
        why="$why; gadget.rec holds no USB identity"
    if [ -z "$why" ]; then pass made; else fail made "$why"; fi
fi

# Without --devices only the supported devices are recorded: the request
# to the mass-storage function goes to the kernel unrecorded.
if want default_devices; then
    $sim --record $out/default.rec -- sh -c "tqusb list > /dev/null; sg_inq $node2 > /dev/null"
    devices=$(sed -n 's/^device \(sg[0-9]*\) .*/\1/p' $out/default.rec | sort | tr '\n' ' ')
    want_devices=$(printf 'sg%s\nsg%s\n' $i0 $i1 | sort | tr '\n' ' ')
    if [ "$devices" != "$want_devices" ]; then
        fail default_devices "recorded '$devices', expected the supported '$want_devices'"
    elif grep -q "^request sg$i2 " $out/default.rec; then
        fail default_devices "the mass-storage function's requests were recorded"
    elif ! grep -q "^request sg$i0 .*dir=in len=4" $out/default.rec; then
        fail default_devices "no tag query of sg$i0 in the recording"
    else
        pass default_devices
    fi
fi

# The recordings of the real kernel, replayed here: each story prints the
# same and ends with the same status.
if want replay; then
    why=
    for f in gadget faults; do
        $sim --replay $out/$f.rec -- sh $stories $f $out/replay/$f 2> $out/replay/$f.report ||
            why="$why; $f.rec: $(head -3 $out/replay/$f.report | tr '\n' ' ')"
        diff -r $out/vm/$f $out/replay/$f > $out/replay/$f.diff 2>&1 ||
            why="$why; $f: $(head -5 $out/replay/$f.diff | tr '\n' ' ')"
    done
    if [ -z "$why" ]; then pass replay; else fail replay "$why"; fi
fi

if want capture; then
    if [ -z "$capture" ]; then
        echo "TQVM NOTE record.capture: no tcpdump or no usbmon in the machine; no capture"
    elif $sim --import $out/gadget.pcap -o $out/import.rec --usb "$bus0.$(cat /sys/class/scsi_generic/sg$i0/device/../../../../devnum)" \
        > $out/import.log 2>&1 && grep -q '^request ' $out/import.rec; then
        pass capture
    else
        fail capture "tqusb-sim --import: $(head -3 $out/import.log | tr '\n' ' '); tcpdump: $(tr '\n' ' ' < $out/tcpdump.log)"
    fi
fi

# The cost of recording: a 64 MiB read alone and under --record, in pairs
# whose order alternates, and the median of the ratios. Recording keeps the
# data: it writes each request's bytes once, into the journal in /tmp. In
# this machine the emulated USB link moves data about as fast as memory
# is copied, so that one write costs a fifth or so of the read (the same
# write by dd is shown beside each pair), where a real device's link is
# many times slower than memory. The verdict holds the recorder to that
# one write: a recorder that encoded or copied the data on the way would
# cost half the read or more.
if want cost; then
    rounds=${TQVM_RECORD_ROUNDS:-8}
    ratios=
    r=0
    while [ $r -lt $rounds ]; do
        for order in plain recorded; do
            [ $((r % 2)) = 1 ] && order=$([ $order = plain ] && echo recorded || echo plain)
            if [ $order = plain ]; then
                plain=$(tqvm-record read 64)
            else
                start=$(cut -d' ' -f1 /proc/uptime)
                recorded=$($sim --record $out/cost.rec --devices $i0 -- tqvm-record read 64)
                end=$(cut -d' ' -f1 /proc/uptime)
                size=$(wc -c < $out/cost.rec)
                rm -f $out/cost.rec
            fi
        done
        [ -n "$plain" ] && [ -n "$recorded" ] || { fail cost "a read failed"; break; }
        t0=$(cut -d' ' -f1 /proc/uptime)
        dd if=/dev/zero of=$out/dd.bin bs=64k count=1024 2> /dev/null
        t1=$(cut -d' ' -f1 /proc/uptime)
        rm -f $out/dd.bin
        ratio=$(awk -v a=$recorded -v b=$plain 'BEGIN { printf "%.4f", a / b }')
        echo "TQVM BENCH record_64mib round=$r plain_us=$plain recorded_us=$recorded ratio=$ratio" \
            "dd_write_s=$(awk -v a=$t0 -v b=$t1 'BEGIN { print b - a }')" \
            "run_s=$(awk -v a=$start -v b=$end 'BEGIN { print b - a }') file_bytes=$size"
        ratios="$ratios $ratio"
        r=$((r + 1))
    done
    median=$(echo $ratios | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "TQVM BENCH record_64mib median_ratio=$median rounds=$rounds"
    if awk -v m="$median" 'BEGIN { exit !(m != "" && m <= 1.5) }'; then
        pass cost
    else
        fail cost "recording costs a 64 MiB read a median ratio of $median (at most 1.5)"
    fi
fi

(cd $out && tar -cf /tmp/record.tar nodes faults.scn gadget.rec faults.rec polls.rec foreign.rec vm \
    $( [ -f gadget.pcap ] && echo gadget.pcap ) 2> /dev/null)
base64 /tmp/record.tar | sed 's/^/TQVM FILE record.tar /'
exit $failed
