# SPDX-License-Identifier: MIT
# The two machines of the USB/IP topology (vm/run.sh --usbip), sourced by
# /init when the kernel argument tqvm.role names one:
#
#   tqvm.role=devhost   the device host: the devices of the ordinary tier on
#                       ports 0 to 2, exported with usbipd and usbip bind;
#                       tqvm-relay on port 7000 takes the application
#                       host's requests. It ends on the relay's "quit".
#   tqvm.role=apphost   the application host: attaches the three devices
#                       with usbip attach through vhci-hcd and runs the
#                       scenarios; its verdict is the run's.
#
# The machines are linked by a qemu socket network (127.0.0.1 on the host);
# inside, the link is 10.77.0.1 (device host) and 10.77.0.2.
DEVHOST=10.77.0.1
APPHOST=10.77.0.2
RELAY_PORT=7000

net_up() {  # ADDRESS
    tqvm-modprobe virtio_pci || die "virtio_pci"
    tqvm-modprobe virtio_net || die "virtio_net"
    n=0
    until ip link show eth0 > /dev/null 2>&1; do
        n=$((n + 1)); [ $n -gt 100 ] && die "no network interface"; sleep 0.1
    done
    ip link set lo up
    ip addr add "$1/24" dev eth0 && ip link set eth0 up || die "address $1"
}

devhost_main() {
    # Port 3: the same device, not exported, for the local figures.
    tqvm-device --name tq3 --udc dummy_udc.3 --serial TQVM00000003 > /tmp/tq3.log 2>&1 &
    tqvm-modprobe usbip-host || die "usbip-host"
    net_up $DEVHOST
    usbipd -D > /tmp/usbipd.log 2>&1 || die "usbipd"
    for port in 0 1 2; do
        id=$(echo "busid $port" | tqvm-relay)
        usbip bind -b "$id" > /tmp/bind.log 2>&1 || die "usbip bind -b $id (port $port): $(cat /tmp/bind.log)"
    done
    echo "tqvm: device host: exported the devices of ports 0 to 2 ($(for p in 0 1 2; do echo "busid $p" | tqvm-relay; done | tr '\n' ' '))"
    nc -ll -p $RELAY_PORT -e /tqvm/bin/tqvm-relay &
    # Serves until the application host says quit; run.sh ends the machine
    # should it never come.
    until [ -f /tmp/quit ]; do sleep 0.2; done
    if [ "$(cat /tmp/quit)" = fail ]; then
        for log in /tmp/tq*.log /tmp/usbipd.log; do
            echo "tqvm: device host: $log (tail):"
            tail -30 "$log" | sed 's/^/  /'
        done
        echo "tqvm: device host: kernel log (tail):"
        dmesg | tail -40 | sed 's/^/  /'
    fi
    tqvm-exit $PASS_CODE
    poweroff -f
}

# Attaches the device of port K. usbip reads vhci-hcd's state from sysfs,
# which a port that is still coming up can make it misread ("open
# vhci_driver"): a few tries.
attach() {  # PORT
    id=$(relay "busid $1")
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        usbip attach -r $DEVHOST -b "$id" > /tmp/attach.log 2>&1 && return 0
        sleep 0.5
    done
    return 1
}

relay() { echo "$*" | nc -w 5 $DEVHOST $RELAY_PORT; }

apphost_main() {
    mkdir -p /var/run/vhci_hcd  # usbip attach records its connections here
    tqvm-modprobe vhci-hcd || die "vhci-hcd"
    net_up $APPHOST
    n=0
    until [ "$(relay ping 2> /dev/null)" = pong ]; do
        n=$((n + 1)); [ $n -gt 300 ] && die "the device host does not answer at $DEVHOST:$RELAY_PORT"; sleep 0.2
    done
    for port in 0 1 2; do
        attach $port || die "usbip attach of port $port: $(cat /tmp/attach.log)"
    done
    n=0
    while [ "$(ls /sys/class/scsi_generic 2>/dev/null | wc -l)" -lt 3 ]; do
        n=$((n + 1)); [ $n -gt 300 ] && die "attached devices have no sg nodes: $(ls /sys/class/scsi_generic)"; sleep 0.1
    done
    echo "tqvm: application host: attached after $(cut -d' ' -f1 /proc/uptime) s: $(ls /sys/class/scsi_generic | tr '\n' ' ')"
    export TQVM_RELAY=$DEVHOST:$RELAY_PORT
}

# The scenarios over USB/IP; result lines are named usbip.lib.memory,
# usbip.tool.read, usbip.faults.cut_read, ... (see run() in /init).
usbip_suite() {
    # The short suite leaves out lib.memory's sweep (47 s over USB/IP); the
    # tool's 4 MiB read and the faults' 1 MiB regions still move memory.
    libtests="enumeration connection memory procedures vendor processes killed"
    [ -n "$short" ] && [ -z "$prog" ] && libtests="enumeration connection procedures vendor processes killed"
    want usbip.lib lib && run usbip.lib tqvm-lib ${test:-$libtests}
    want usbip.tool tool && run usbip.tool sh /tqvm/bin/tool.sh $test
    want usbip.faults faults && run usbip.faults tqvm-usbip $test
    if [ -n "$short" ] && [ -z "$prog" ]; then
        # The short suite: the figures of a short run over USB/IP and on the
        # local bus, without the throughput verdict: its 24 rounds of four
        # chunk reads gave medians from 0.90 to 1.18 over USB/IP on a loaded
        # two-core host, too few for a verdict (the full run has 240).
        run usbip.bench_rtt0 sh -c "TQVM_BENCH_FIGURES_ONLY=1 tqvm-bench quick | sed -e 's/^TQVM BENCH /TQVM BENCH usbip_/'"
        run usbip.bench_local sh -c "echo 'bench quick figures' | nc $DEVHOST $RELAY_PORT | sed -e 's/^TQVM BENCH /TQVM BENCH local_/'"
    elif want usbip.bench bench; then
        # The figures over USB/IP, then the same device on the device host's
        # own bus, then over USB/IP with added round-trip delays (a short
        # run each, figures only). The full path: busybox's own tc applet
        # goes before PATH.
        run usbip.bench_rtt0 sh -c "tqvm-bench | sed -e 's/^TQVM BENCH /TQVM BENCH usbip_/'"
        run usbip.bench_local sh -c "echo bench | nc $DEVHOST $RELAY_PORT | sed -e 's/^TQVM BENCH /TQVM BENCH local_/' -e 's/^TQVM \(PASS\|FAIL\) bench/TQVM \1 local.bench/'"
        for delay in 1 10; do
            if ! { tqvm-modprobe sch_netem > /tmp/tc.log 2>&1 &&
                   /tqvm/bin/tc qdisc replace dev eth0 root netem delay ${delay}ms >> /tmp/tc.log 2>&1; }; then
                echo "TQVM FAIL usbip.bench.netem: no netem delay: $(tr '\n' ' ' < /tmp/tc.log)" | tee -a /tmp/results
                break
            fi
            run usbip.bench_rtt$delay sh -c "TQVM_BENCH_FIGURES_ONLY=1 tqvm-bench quick | sed -e 's/^TQVM BENCH /TQVM BENCH usbip_rtt${delay}ms_/'"
        done
        /tqvm/bin/tc qdisc del dev eth0 root > /dev/null 2>&1
    fi
}

# Tells the device host to end, after its logs when something failed.
usbip_finish() {  # FAILED-COUNT
    if [ "$1" -gt 0 ]; then relay "quit fail" > /dev/null; else relay quit > /dev/null; fi
}
