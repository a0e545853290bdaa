#!/bin/sh
# SPDX-License-Identifier: MIT
# The stories that the recordings in tests/recording/data hold: run in the
# system tier against the real kernel under tqusb-sim --record (by
# vm/guest/record.sh), and on the host under tqusb-sim --replay, where each
# must print the same and end with the same status.
#   stories.sh SET OUT
# SET: gadget (the tool against the device of port 0), faults (a refused
# write, a read that outlives its time-out), polls (is-finish polls and a
# tag query by sg_raw), foreign (sg_inq and the tag query on the kernel's
# mass-storage function). OUT gets NAME.out, NAME.err and NAME.status of
# each command. Environment: NODE0, NODE2 (the nodes of ports 0 and 2),
# POLLS (how many polls, 3), CTL (the device's control, "tqvm-ctl 0", in the
# machine only: on the host the recording brings the faults along), CHANGE
# (1: the write story writes one byte otherwise).
set -u
set=$1 out=$2
mkdir -p "$out"
dev=serial:TQVM00000000

run() {  # NAME COMMAND...
    name=$1
    shift
    "$@" > "$out/$name.out" 2> "$out/$name.err"
    echo $? > "$out/$name.status"
}

fault() {
    [ -z "${CTL:-}" ] || $CTL fault "$@" > /dev/null
}

tag='c5 07 00 00 00 00 00 00 00 04 ff 02 00 00 00 00'
isfinish='c5 07 00 00 00 00 00 00 00 10 ff 04 00 00 00 00'

case $set in
    gadget)
        run list tqusb list
        last=04
        [ "${CHANGE:-0}" = 1 ] && last=05
        run write tqusb -d $dev write 0x5000 de ad be ef 01 02 03 $last
        run read tqusb -d $dev read 0x5000 8 --hex
        run call tqusb -d $dev call sum 01000000 02000000 03000000 --hex
        run vset tqusb -d $dev vset 0x33 0102030405060708
        run vget tqusb -d $dev vget 0x33 8 --hex
        ;;
    faults)
        fault check=0x07/0x27/0x00 on=memwrite count=1
        run refused_write tqusb -d $dev write 0x6000 01 02 03 04
        fault delay=8000000 on=memread count=1
        run timed_out_read tqusb -d $dev --timeout 2 read 0x5000 128 --hex
        ;;
    polls)
        i=0
        while [ $i -lt "${POLLS:-3}" ]; do
            run poll$i sg_raw -r 16 "$NODE0" $isfinish
            i=$((i + 1))
        done
        run tag sg_raw -r 4 "$NODE0" $tag
        ;;
    foreign)
        run inq sg_inq "$NODE2"
        run tag sg_raw -r 4 "$NODE2" $tag
        ;;
    *)
        echo "stories.sh: no story set '$set'" >&2
        exit 2
        ;;
esac
