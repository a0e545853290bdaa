#!/bin/sh
# SPDX-License-Identifier: MIT
# tqvm-modprobe MODULE [PARAMS...]: loads a module that the image carries
# but the init script does not load, after the modules it needs (the list
# /lib/modules/extra/MODULE.list, in load order, made by vm/run.sh).
# Modules already loaded are passed over; PARAMS go to MODULE itself.
name=$1
shift
list=/lib/modules/extra/$name.list
[ -f "$list" ] || { echo "tqvm-modprobe: the image has no module $name" >&2; exit 1; }
last=$(tail -1 "$list")
while read -r ko; do
    [ -d "/sys/module/$(echo "${ko%.ko}" | tr - _)" ] && continue
    if [ "$ko" = "$last" ]; then
        insmod "/lib/modules/$ko" "$@" || exit 1
    elif ! insmod "/lib/modules/$ko" 2> /tmp/insmod.err; then
        # A driver for hardware the machine lacks (crct10dif-pclmul without
        # the CPU's carry-less multiply under qemu's emulation) refuses with
        # ENODEV; the generic one it stands beside serves instead.
        grep -q 'No such device' /tmp/insmod.err || { cat /tmp/insmod.err >&2; exit 1; }
    fi
done < "$list"
