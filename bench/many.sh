#!/bin/bash
# SPDX-License-Identifier: MIT
# Many devices in one command, under the simulator (26 devices):
#  - a 16 MiB image written with --verify to k = 1, 2, 4, 8, 16, 26 devices
#    in one command: wall time, aggregate throughput (image bytes per second
#    over all k devices) and its ratio to k times one device's;
#  - one `-d all` command against a shell loop of single commands over the
#    same 26 devices;
#  - `tqusb wait`: from udev's database entry of a device that plugs in to
#    wait's return, and the CPU a wait uses while nothing changes.
# Every figure is the median of ROUNDS rounds, the cases of a round run one
# after another (interleaved), so that a change of load hits all alike.
#
#   bench/many.sh BUILD_DIR [ROUNDS]      (default 5 rounds; about a minute)
set -euo pipefail
build=$(cd "${1:?usage: bench/many.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
tool=$build/tools/tqusb
sim=$build/sim/bin/tqusb-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((16 << 20)) /dev/urandom >"$work/image.bin"
export TOOL=$tool WORK=$work ROUNDS=$rounds

inner() {
    set -euo pipefail
    now() { date +%s%N; }
    median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
    ks=(1 2 4 8 16 26)
    for ((r = 0; r < ROUNDS; r++)); do
        for k in "${ks[@]}"; do
            list=$(seq -s, -f 'sg%g' 0 $((k - 1)))
            t0=$(now)
            "$TOOL" -d "$list" write 0 -i "$WORK/image.bin" --verify >/dev/null
            echo "$k $(($(now) - t0))" >>"$WORK/k.txt"
        done
        t0=$(now)
        "$TOOL" -d all write 0 -i "$WORK/image.bin" --verify >/dev/null
        echo "all $(($(now) - t0))" >>"$WORK/loop.txt"
        t0=$(now)
        for ((i = 0; i < 26; i++)); do
            "$TOOL" -d "sg$i" write 0 -i "$WORK/image.bin" --verify >/dev/null
        done
        echo "loop $(($(now) - t0))" >>"$WORK/loop.txt"
    done
    one=$(awk '$1 == 1 {print $2}' "$WORK/k.txt" | median)
    printf '%-4s %10s %14s %8s\n' k "wall ms" "MiB/s total" ratio
    for k in "${ks[@]}"; do
        ns=$(awk -v k="$k" '$1 == k {print $2}' "$WORK/k.txt" | median)
        awk -v k="$k" -v ns="$ns" -v one="$one" 'BEGIN {
            printf "%-4d %10.0f %14.1f %8.2f\n", k, ns / 1e6, k * 16 / (ns / 1e9),
                (k * 16 / (ns / 1e9)) / (k * 16 / (one / 1e9)) }'
    done
    all=$(awk '$1 == "all" {print $2}' "$WORK/loop.txt" | median)
    loop=$(awk '$1 == "loop" {print $2}' "$WORK/loop.txt" | median)
    awk -v a="$all" -v l="$loop" 'BEGIN {
        printf "26 devices: -d all %.2f s, a shell loop of 26 commands %.2f s (%.1fx)\n",
            a / 1e9, l / 1e9, l / a }'
}
export -f inner
echo "== write 16 MiB --verify, $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$sim" --devices "$(seq -s, 0 25)" -- bash -c inner

# wait: a device plugs in at 1 s; its udev entry comes 200 ms later.
for ((r = 0; r < rounds; r++)); do
    printf 'device sg0\nat 1 plug sg3 udev_db_delay=200\n' >"$work/wait.scn"
    "$sim" --scenario "$work/wait.scn" -- bash -c '
        "$TOOL" -d sg3 wait --timeout 20 >/dev/null
        end=$(date +%s%N)
        entry=$(stat -c %.9Y "$TQSIM_RUN_DIR/udev/data/c21:3" | tr -d .)
        echo $((end - entry)) >>"$WORK/wait.txt"'
done
printf 'wait: udev entry to return, median of %d: %.1f ms (max %.1f ms)\n' "$rounds" \
    "$(sort -n "$work/wait.txt" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] / 1e6}')" \
    "$(sort -n "$work/wait.txt" | tail -1 | awk '{print $1 / 1e6}')"
# CPU while nothing changes: a wait for a device that never comes.
"$sim" --devices 0 -- /usr/bin/time -f 'wait: 5 s with nothing changing: %U s user, %S s system CPU' \
    "$tool" -d sg9 wait --timeout 5 2>&1 | grep '^wait:' || true
