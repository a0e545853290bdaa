#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the system-tier virtual machine: loads the USB, gadget, SCSI and
# sg drivers, plugs two devices served by tqvm-device and one served by the
# kernel's own mass-storage function into emulated ports, runs the test
# programs and ends the machine through isa-debug-exit with the verdict.
#
# The machine profile comes from /tqvm/profile (kernel, words, short): on
# the 64-bit kernel each test program runs once per word size from
# /tqvm/bin32 and /tqvm/bin64, and its result lines name the size (lib32.memory).
#
# Kernel arguments read here:
#   tqvm.only=PROG[:TEST]   run one program (probe with sg3, raw, lib, tool, udev, scale, bench, record; raw32, lib64,
#                           ... on the 64-bit kernel), or one test of it
#   tqvm.shell=1            no tests: a shell on the console once the devices are up
#   tqvm.scenario=FILE      the device on port 0 serves /tqvm/scenarios/FILE
#   tqvm.role=devhost|apphost   a machine of the USB/IP topology (vm/guest/usbip.sh)
/bin/busybox --install -s /bin
export PATH=/tqvm/bin:/bin
export HOME=/root
# The build tree may live under /tmp, which the tmpfs below hides: the
# programs find their libraries in /tqvm/lib as well.
# On the 64-bit kernel both word sizes' libraries are there; the loader
# passes over those of the other ELF class.
export LD_LIBRARY_PATH=/tqvm/lib:/tqvm/lib32:/tqvm/lib64
kernel=i386
words=32
short=
udev=
[ -f /tqvm/profile ] && . /tqvm/profile

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/shm /run/tqvm /root
mount -t tmpfs tmpfs /dev/shm

PASS_CODE=49  # qemu exits with 99
FAIL_CODE=50  # qemu exits with 101

only=
shell=
scenario=
role=
for arg in $(cat /proc/cmdline); do
    case "$arg" in
        tqvm.only=*) only=${arg#tqvm.only=} ;;
        tqvm.shell=1) shell=1 ;;
        tqvm.scenario=*) scenario=/tqvm/scenarios/${arg#tqvm.scenario=} ;;
        tqvm.role=*) role=${arg#tqvm.role=} ;;
    esac
done

die() {
    echo "TQVM FAIL setup: $*"
    [ "$role" = apphost ] && usbip_finish 1
    echo "system: 0 passed, 1 failed"
    tqvm-exit $FAIL_CODE
    poweroff -f
}

# Modules in dependency order, one per line with its parameters.
while read -r module params; do
    [ -n "$module" ] || continue
    insmod "/lib/modules/$module" $params || die "insmod $module $params"
done < /lib/modules/load.list

mount -t configfs none /sys/kernel/config || die "mount configfs"
[ -n "$role" ] && . /tqvm/bin/usbip.sh

# The application host of the USB/IP topology has no devices of its own.
if [ "$role" != apphost ]; then

# Two supported devices on ports 0 and 1.
for port in 0 1; do
    extra=
    [ $port = 0 ] && [ -n "$scenario" ] && extra="--scenario $scenario"
    tqvm-device --name tq$port --udc dummy_udc.$port --serial TQVM0000000$port $extra \
        > /tmp/tq$port.log 2>&1 &
done

# A device of another kind on port 2: the kernel's mass-storage function
# with a small disk image.
g=/sys/kernel/config/usb_gadget/foreign
dd if=/dev/zero of=/tmp/foreign.img bs=1024 count=1024 2>/dev/null
mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/mass_storage.0 ||
    die "foreign gadget"
echo 0x1d6b > $g/idVendor
echo 0x0104 > $g/idProduct
echo FOREIGN0001 > $g/strings/0x409/serialnumber
echo Linux > $g/strings/0x409/manufacturer
echo "File-backed disk" > $g/strings/0x409/product
echo "mass storage" > $g/configs/c.1/strings/0x409/configuration
echo /tmp/foreign.img > $g/functions/mass_storage.0/lun.0/file
ln -s $g/functions/mass_storage.0 $g/configs/c.1/
echo dummy_udc.2 > $g/UDC || die "bind the foreign gadget"

n=0
while [ "$(ls /sys/class/scsi_generic 2>/dev/null | wc -l)" -lt 3 ]; do
    n=$((n + 1))
    if [ $n -gt 300 ]; then
        cat /tmp/tq0.log /tmp/tq1.log
        dmesg | tail -30
        die "sg nodes did not appear: $(ls /sys/class/scsi_generic)"
    fi
    sleep 0.1
done
echo "tqvm: devices up after $(cut -d' ' -f1 /proc/uptime) s: $(ls /sys/class/scsi_generic | tr '\n' ' ')"
fi
[ "$role" = devhost ] && devhost_main
[ "$role" = apphost ] && apphost_main

if [ -n "$shell" ]; then
    echo "tqvm: shell; programs in /tqvm/bin, scenarios in /tqvm/scenarios; 'exit' ends the machine"
    setsid cttyhack sh
    tqvm-exit $PASS_CODE
    poweroff -f
fi

# Runs one test program; its result lines go to the console and the tally.
# A program that dies without reporting counts as one failure. On the 64-bit
# kernel NAME carries the word size (lib32), and so do the result lines.
run() {
    name=$1
    shift
    echo "tqvm: running $name"
    "$@" > /tmp/out.$name 2>&1
    status=$?
    case $name in
        probe32|probe64) sed -i -E "s/^TQVM (PASS|FAIL) probe/TQVM \1 $name/" /tmp/out.$name ;;
        usbip.*) sed -i -E "s/^TQVM (PASS|FAIL) /TQVM \1 usbip./" /tmp/out.$name ;;
        *32|*64) sed -i -E "s/^TQVM (PASS|FAIL) (raw|lib|tool|bench)\./TQVM \1 \2${name#${name%??}}./" \
                     /tmp/out.$name ;;
    esac
    cat /tmp/out.$name
    cat /tmp/out.$name >> /tmp/results
    if [ $status -ne 0 ] && ! grep -q '^TQVM FAIL' /tmp/out.$name; then
        echo "TQVM FAIL $name: exited with status $status" | tee -a /tmp/results
    fi
}

# The node of the device on port 0; status 1 while there is none.
port0_node() {
    for s in /sys/class/scsi_generic/sg*; do
        case $(readlink -f "$s/device") in
            */dummy_hcd.0/*) [ -e "/dev/${s##*/}" ] && echo "/dev/${s##*/}" && return 0 ;;
        esac
    done
    return 1
}

# The device on port 0 plugged again once its node is gone, a new device
# as at the start: NAME of the test that needs it.
plug0() {
    n=0
    while port0_node > /dev/null && [ $n -lt 100 ]; do
        n=$((n + 1))
        sleep 0.1
    done
    tqvm-ctl 0 renew > /dev/null
    tqvm-ctl 0 plug > /dev/null
    n=0
    until port0_node > /dev/null; do
        n=$((n + 1))
        if [ $n -gt 300 ]; then
            echo "TQVM FAIL $1: the device on port 0 did not come back" | tee -a /tmp/results
            return
        fi
        sleep 0.1
    done
}

# The sg probe against the kernel's answers that the simulator is compared
# with, on the device of port 0 while it is fresh: PROGRAM NAME. Its last
# pass unplugs the device; it comes back for what follows.
probe() {
    udev_settle
    run "$2" "$1" --port 0 --ctl "tqvm-ctl 0" --expect-builtin
    plug0 "$2"
}

# udev handles the nodes present, as at boot, and ends: the probe sees a
# node as a host with udev and tqusb's rule leaves it (its owner, group and
# mode, and udev's database entry), which the simulator shows. The later
# programs see the nodes as the kernel makes them.
udev_settle() {
    [ "${udev:-}" = 1 ] || return 0
    mkdir -p /run/udev
    /lib/systemd/systemd-udevd --daemon > /tmp/udevd-probe.log 2>&1 || return 0
    udevadm trigger --action=add --subsystem-match=scsi_generic
    udevadm settle -t 30
    udevadm control --exit
}

# The sysfs tree of a disk that is not on USB, which the simulator's disk
# stands for: one scsi_debug node, loaded for this and removed after:
# PROGRAM. scale.* loads its own.
probe_disk() {
    if ! tqvm-modprobe scsi_debug > /tmp/modprobe.log 2>&1; then
        echo "TQVM FAIL disk: scsi_debug does not load: $(head -1 /tmp/modprobe.log)" | tee -a /tmp/results
        return
    fi
    sg=
    n=0
    while [ -z "$sg" ] && [ $n -lt 100 ]; do
        for s in /sys/class/scsi_generic/sg*; do
            case $(readlink -f "$s") in */pseudo_0/*) sg=${s##*/sg} ;; esac
        done
        n=$((n + 1))
        [ -n "$sg" ] || sleep 0.1
    done
    if [ -n "$sg" ]; then
        udev_settle
        run disk "$1" --sg "$sg" --sysfs --expect-builtin
    else
        echo "TQVM FAIL disk: no scsi_debug node came" | tee -a /tmp/results
    fi
    rmmod scsi_debug
}

prog=${only%%:*}
test=
case "$only" in *:*) test=${only#*:} ;; esac
: > /tmp/results
# want NAME [BASE]: NAME (lib32) or its program (lib) was asked for, or all.
want() { [ -z "$prog" ] || [ "$prog" = "$1" ] || [ "$prog" = "${2:-}" ]; }

# The other word size's programs, beside those of SUFFIX (none on the 32-bit kernel).
other_bin() {
    case $1 in
        32) echo /tqvm/bin64 ;;
        64) echo /tqvm/bin32 ;;
    esac
}

# The programs of one word size (SUFFIX 32 or 64, empty on the 32-bit
# kernel) in DIR.
suite() {
    sfx=$1 dir=$2
    shift 2
    want raw$sfx raw && run raw$sfx $dir/tqvm-raw $test
    if [ -x $dir/tqvm-lib ]; then
        want lib$sfx lib && run lib$sfx env TQVM_OTHER_BIN=$(other_bin $sfx) $dir/tqvm-lib ${test:-$*}
    else
        want lib$sfx lib && echo "TQVM FAIL lib$sfx: tqvm-lib is not in the image" | tee -a /tmp/results
    fi
    if [ -x $dir/tqusb ] && [ -x $dir/tool.sh ]; then
        want tool$sfx tool && run tool$sfx env PATH=$dir:$PATH sh $dir/tool.sh $test
    fi
    # Scale in the i386 profile only: the drivers it drives are the same on amd64.
    if [ -z "$sfx" ] && [ -x $dir/tqvm-scale ]; then
        want scale && run scale $dir/tqvm-scale $test
    fi
    if [ "${udev:-}" = 1 ] && [ -x $dir/udev.sh ]; then
        want udev$sfx udev && run udev$sfx env PATH=$dir:$PATH sh $dir/udev.sh $test
    fi
    if [ -x $dir/tqvm-bench ] && { [ -z "$short" ] || [ -n "$prog" ]; }; then
        want bench$sfx bench && run bench$sfx $dir/tqvm-bench $test
    fi
}
if [ "$role" = apphost ]; then
    usbip_suite
elif [ "$kernel" = i386 ]; then
    # First the sg3_utils programs, then the sg probe, each on a fresh
    # device on port 0, against their output that the simulator is compared
    # with.
    if [ -f /tqvm/sg3/sg3.ref ] && want sg3 probe; then
        node=$(port0_node)
        echo "tqvm: running sg3"
        sh /tqvm/sg3/sg3.sh "$node" /tqvm/sg3 > /tmp/sg3.out 2>&1
        sed 's/^/TQVM SG3 /' /tmp/sg3.out
        if diff /tqvm/sg3/sg3.ref /tmp/sg3.out > /tmp/sg3.diff 2>&1; then
            echo "TQVM PASS sg3" | tee -a /tmp/results
        else
            sed 's/^/  /' /tmp/sg3.diff
            echo "TQVM FAIL sg3: the sg3_utils programs answer otherwise than tests/differential/sg3.ref" |
                tee -a /tmp/results
        fi
        tqvm-ctl 0 unplug forever > /dev/null
        plug0 sg3
    fi
    [ -x /tqvm/bin/tqvm-probe ] && want probe && probe /tqvm/bin/tqvm-probe probe
    [ -x /tqvm/bin/tqvm-probe ] && want disk probe && probe_disk /tqvm/bin/tqvm-probe
    suite "" /tqvm/bin
    # Last, as it leaves the device of port 0 new: recordings of the real
    # kernel, their replay, the bus capture and the cost of recording.
    [ -f /tqvm/record/record.sh ] && want record &&
        run record env PATH=/tqvm/sg3:$PATH sh /tqvm/record/record.sh $test
else
    # The probe of each word size first, each on a fresh device.
    for w in $words; do
        [ -x /tqvm/bin$w/tqvm-probe ] && want probe$w probe && probe /tqvm/bin$w/tqvm-probe probe$w
    done
    [ -x /tqvm/bin64/tqvm-probe ] && want disk probe && probe_disk /tqvm/bin64/tqvm-probe
fi
if [ "$role" = apphost ] || [ "$kernel" = i386 ]; then
    :
elif [ -n "$short" ] && [ -z "$prog" ]; then
    # The short suite: everything of the 32-bit programs but the benchmark,
    # the 64-bit tool, the 64-bit library scenarios that wait on nothing,
    # and both word sizes at once.
    suite 32 /tqvm/bin32
    want() { [ "$1" = lib64 ] || [ "$1" = tool64 ] || [ "$1" = mixed ]; }
    suite 64 /tqvm/bin64 enumeration connection memory procedures vendor processes other_tool
else
    for w in $words; do
        suite $w /tqvm/bin$w
    done
fi
# Throughput and latency of the two word sizes, in turns in one run.
if [ "$kernel" != i386 ] && [ -z "$short" ] && want bench_words bench; then
    run bench_words /tqvm/bin64/tqvm-bench words
fi
# Processes of both word sizes at once on one device, a kill among them.
if [ "$kernel" != i386 ] && want mixed; then
    run mixed /tqvm/bin64/tqvm-lib mixed
fi

dmesg | grep -iE 'oops|bug:|warning:|call trace' | head -20

passed=$(grep -c '^TQVM PASS' /tmp/results)
failed=$(grep -c '^TQVM FAIL' /tmp/results)
if [ "$failed" -gt 0 ]; then
    for log in /tmp/tq*.log /tmp/s*.log; do
        [ -s "$log" ] || continue
        echo "tqvm: device program log $log (tail):"
        tail -40 "$log" | sed 's/^/  /'
    done
    # Where the device programs wait, for a failure that a blocked gadget explains.
    for pid in $(pidof tqvm-device); do
        for t in /proc/$pid/task/*; do
            echo "tqvm: device program $pid thread ${t##*/}: $(cat $t/wchan 2>/dev/null)"
            sed 's/^/    /' $t/stack 2>/dev/null
        done
    done
    echo "tqvm: kernel log (tail):"
    dmesg | tail -60 | sed 's/^/  /'
fi
[ "$role" = apphost ] && usbip_finish $failed
echo "system: $passed passed, $failed failed"
if [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; then
    tqvm-exit $PASS_CODE
else
    tqvm-exit $FAIL_CODE
fi
poweroff -f
