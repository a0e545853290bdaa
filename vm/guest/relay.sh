#!/bin/sh
# SPDX-License-Identifier: MIT
# tqvm-relay: one request of the application host, on the device host of
# the USB/IP topology (served by "nc -ll -p 7000 -e tqvm-relay"). Reads one
# line, acts, answers, and ends the connection:
#   ping                 pong
#   dev K LINE...        the device program of port K answers LINE
#   busid K              the USB bus id of the device on port K
#   unbind K | bind K    takes the export of port K back, or exports it again
#   usbipd stop|start    kills or starts the USB/IP daemon
#   link cut MS          takes the network link down for MS ms
#   bench [quick] [figures]  tqvm-bench here, on the device of port 3, which
#                        is not exported: the same device on the local bus
#                        (figures: without the throughput verdict)
#   quit [fail]          the device host ends the machine (fail: after
#                        showing its device logs and kernel log)
read -r cmd a b rest
busid() {  # PORT: the bus id of the gadget on dummy_hcd.PORT
    for d in /sys/bus/usb/devices/*; do
        [ -f "$d/serial" ] || continue
        case "$(realpath "$d")" in
            */dummy_hcd.$1/*) basename "$d"; return 0 ;;
        esac
    done
    return 1
}
case "$cmd" in
    ping) echo pong ;;
    dev) tqvm-ctl "$a" $b $rest ;;
    busid) busid "$a" || echo none ;;
    unbind) usbip unbind -b "$(busid "$a")" > /tmp/relay.log 2>&1 && echo ok || echo "error $(tail -1 /tmp/relay.log)" ;;
    bind) usbip bind -b "$(busid "$a")" > /tmp/relay.log 2>&1 && echo ok || echo "error $(tail -1 /tmp/relay.log)" ;;
    usbipd)
        if [ "$a" = stop ]; then
            killall -9 usbipd > /dev/null 2>&1
            sleep 0.2
            pidof usbipd > /dev/null && echo "error still running" || echo ok
        else
            usbipd -D > /dev/null 2>&1
            sleep 0.5
            pidof usbipd > /dev/null && echo ok || echo "error usbipd did not start"
        fi ;;
    bench)
        if [ "$b" = figures ]; then
            TQVM_BENCH_PORT=3 TQVM_BENCH_FIGURES_ONLY=1 tqvm-bench $a 2>&1
        else
            TQVM_BENCH_PORT=3 tqvm-bench $a $b $rest 2>&1
        fi ;;
    link)  # cut MS: the network link goes down for MS ms (answered first)
        echo ok
        (ip link set eth0 down; usleep $((b * 1000)); ip link set eth0 up) > /dev/null 2>&1 &
        ;;
    quit) echo ok; echo "$a" > /tmp/quit ;;
    *) echo "error unknown request '$cmd'" ;;
esac
