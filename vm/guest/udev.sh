#!/bin/sh
# SPDX-License-Identifier: MIT
# Access without root, with Debian's udev and tqusb's rule in the machine:
# the nodes of our devices get group plugdev and mode 0660, the node of the
# device of another kind keeps root:disk, and a user who is in plugdev but
# not in disk lists and uses our devices and nothing else. udevd runs for
# this script only, so that the other programs see the nodes as the kernel
# makes them: it starts, handles the nodes present (coldplug, as at boot)
# and then a replug as it happens, and ends with the script.
#   udev.sh [TEST]
only=$1
failed=0
user=tquser

pass() { echo "TQVM PASS udev.$1"; }
fail() { echo "TQVM FAIL udev.$1: $2"; failed=1; }
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
as_user() { su -s /bin/sh "$user" -c "$*"; }

# The sg node whose USB device has serial number $1.
node_of() {
    for d in /sys/class/scsi_generic/sg*; do
        usb=$(readlink -f "$d/device/../../../..")
        [ "$(cat "$usb/serial" 2> /dev/null)" = "$1" ] && { echo "/dev/${d##*/}"; return 0; }
    done
    return 1
}

mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon > /tmp/udevd.log 2>&1 || fail udevd "systemd-udevd does not start"
trap 'udevadm control --exit > /dev/null 2>&1' EXIT
udevadm trigger --action=add --subsystem-match=scsi_generic
udevadm settle -t 30 || fail settle "udevadm settle did not finish"
ours0=$(node_of TQVM00000000)
ours1=$(node_of TQVM00000001)
foreign=$(node_of FOREIGN0001)
[ -n "$ours0" ] && [ -n "$ours1" ] && [ -n "$foreign" ] ||
    fail nodes "nodes not found: '$ours0' '$ours1' '$foreign'"

if want groups; then
    bad=
    for n in $ours0 $ours1; do
        got=$(stat -c '%U:%G %a' "$n")
        [ "$got" = "root:plugdev 660" ] || bad="$bad $n is $got;"
    done
    got=$(stat -c '%U:%G %a' "$foreign")
    [ "$got" = "root:disk 660" ] || bad="$bad foreign $foreign is $got;"
    tags=$(udevadm info -q property -n "$ours0" | grep -c '^TQUSB_DEVICE=1$')
    [ "$tags" = 1 ] || bad="$bad $ours0 has no TQUSB_DEVICE=1;"
    if udevadm info -q property -n "$foreign" | grep -q '^TQUSB_DEVICE='; then
        bad="$bad the foreign node has TQUSB_DEVICE;"
    fi
    [ -z "$bad" ] && pass groups || fail groups "$bad"
fi

if want user_list; then
    out=$(as_user "tqusb --json list" 2>&1)
    n=$(echo "$out" | grep -o '"handle":' | wc -l)
    if [ "$n" = 2 ] && echo "$out" | grep -q '"serial":"TQVM00000001"'; then
        pass user_list
    else
        fail user_list "$(echo "$out" | head -3 | tr '\n' ' ')"
    fi
fi

if want user_use; then
    out=$(as_user "tqusb -d serial:TQVM00000001 write 0x7000 c0 ff ee 11 &&
                   tqusb -d serial:TQVM00000001 read 0x7000 4 --hex &&
                   tqusb -d serial:TQVM00000001 vset 0x21 0a0b && tqusb -d serial:TQVM00000001 vget 0x21 2 --hex" 2>&1)
    if echo "$out" | grep -q 'c0 ff ee 11' && echo "$out" | grep -q '0a 0b'; then
        pass user_use
    else
        fail user_use "$(echo "$out" | tr '\n' ' ' | head -c 300)"
    fi
fi

if want user_foreign; then
    out=$(as_user "tqusb -d $foreign read 0 4" 2>&1)
    status=$?
    if [ "$status" = 4 ] && echo "$out" | grep -q "permission denied on $foreign"; then
        pass user_foreign
    else
        fail user_foreign "exit $status: $(echo "$out" | head -2 | tr '\n' ' ')"
    fi
fi

# tqusb's rule names our devices below /dev/tqusb by serial and by USB
# path; -d takes the names.
links_right() {  # prints what is wrong with the links of serial $1
    n=$(node_of "$1")
    usb=$(readlink -f "/sys/class/scsi_generic/${n#/dev/}/device/../../../..")
    l=$(readlink -f "/dev/tqusb/by-serial/$1")
    p=$(readlink -f "/dev/tqusb/by-path/${usb##*/}")
    [ "$l" = "$n" ] || echo "by-serial/$1 is '$l', not '$n';"
    [ "$p" = "$n" ] || echo "by-path/${usb##*/} is '$p', not '$n';"
}
if want links; then
    bad="$(links_right TQVM00000000)$(links_right TQVM00000001)"
    if [ -z "$bad" ] && ! tqusb -d /dev/tqusb/by-serial/TQVM00000001 vget 0x21 2 --hex > /dev/null 2>&1; then
        bad="-d /dev/tqusb/by-serial/TQVM00000001 does not reach the device"
    fi
    [ -z "$bad" ] && pass links || fail links "$bad"
fi

# Replugged, the device is the user's again as soon as udev has seen it:
# no settle, no chmod; the user retries for at most 10 s.
if want replug; then
    tqvm-ctl 1 unplug 300 > /dev/null 2>&1 || fail replug "tqvm-ctl 1 unplug 300"
    sleep 0.1
    i=0
    ok=
    while [ $i -lt 100 ]; do
        if as_user "tqusb -d serial:TQVM00000001 read 0x7000 4 --hex" 2>/dev/null | grep -q 'c0 ff ee 11'; then
            ok=1
            break
        fi
        i=$((i + 1))
        sleep 0.1
    done
    n=$(node_of TQVM00000001)
    got=$(stat -c '%U:%G %a' "$n" 2> /dev/null)
    if [ -n "$ok" ] && [ "$got" = "root:plugdev 660" ]; then
        pass replug
        echo "tqvm: replugged device usable by $user after about $((i * 100 + 100)) ms"
    else
        fail replug "after $((i * 100)) ms: $n is '$got'"
    fi
fi

# A reset waited out by the device's udev name: gone, then back and usable
# (udev done), for the user; the links follow the device to its node.
if want wait_replug; then
    link=/dev/tqusb/by-serial/TQVM00000001
    before=$(node_of TQVM00000001)
    # The sg driver frees an index at the last close of its node: a
    # descriptor held across the unplug sends the device back elsewhere.
    (exec 3< "$before"; sleep 4) &
    holder=$!
    sleep 0.2
    tqvm-ctl 1 unplug 1500 > /dev/null 2>&1 || fail wait_replug "tqvm-ctl 1 unplug 1500"
    gone=$(as_user "tqusb -d $link wait --gone --timeout 20" 2>&1) || fail wait_replug "wait --gone: $gone"
    # When udev's entries appear, by the machine's uptime (10 ms steps):
    # busybox's date and stat show no nanoseconds.
    inotifyd - /run/udev/data:nm 2> /dev/null | while read -r ev; do
        echo "$(cut -d' ' -f1 /proc/uptime) $ev"
    done > /tmp/udev-entries &
    watcher=$!
    start=$(cut -d' ' -f1 /proc/uptime)
    back=$(as_user "tqusb -d serial:TQVM00000001 wait --timeout 30" 2>&1)
    status=$?
    end=$(cut -d' ' -f1 /proc/uptime)
    kill $watcher 2> /dev/null
    after=$(node_of TQVM00000001)
    entry=$(grep "[[:space:]]c21:${after#/dev/sg}\$" /tmp/udev-entries | tail -1 | cut -d' ' -f1)
    bad="$(links_right TQVM00000001)"
    [ "$after" != "$before" ] || bad="$bad it came back at the same node $after;"
    wait $holder
    if [ "$status" = 0 ] && [ -z "$bad" ] && as_user "tqusb -d $link read 0x7000 4 --hex" | grep -q 'c0 ff ee 11'; then
        pass wait_replug
        ms() { echo "$1 $2" | awk '{printf "%d", ($1 - $2) * 1000}'; }
        since=
        [ -n "$entry" ] && since="$(ms "$end" "$entry") ms after udev's entry (10 ms steps), "
        echo "tqvm: wait across a replug ($before, then $after): returned ${since}$(ms "$end" "$start") ms after wait --gone (the device was away 1500 ms)"
    else
        fail wait_replug "exit $status: $back; $bad"
    fi
fi
exit $failed
