#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the library benchmarks under the simulator and prints a summary of
# the ratios that matter.
#   bench/run.sh [BUILD_DIR]      (default: build/x86_64)
# Environment: TQUSB_BENCH_QUICK=1 shortens the runs (for a smoke test).
# Writes the raw results to BUILD_DIR/bench/results/ (JSON of Google
# Benchmark, the command table, strace -c of each probe).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/x86_64}
bench=$build/bench/bench_tqusb
sim=$build/sim/bin/tqusb-sim
for f in "$bench" "$sim"; do
  if [ ! -x "$f" ]; then
    echo "run.sh: $f not found; build with TQUSB_BUILD_BENCH=ON first" >&2
    exit 1
  fi
done
out=$build/bench/results
rm -rf "$out"
mkdir -p "$out"

min_time=0.2
probe_count=10
if [ -n "${TQUSB_BENCH_QUICK:-}" ]; then
  min_time=0.02
  probe_count=2
fi

echo "== machine"
{
  echo "nproc: $(nproc)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "kernel: $(uname -srm)"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
} | tee "$out/machine.txt"

echo "== Google Benchmark families"
"$sim" -- "$bench" --benchmark_min_time="$min_time" \
  --benchmark_out="$out/bench.json" --benchmark_out_format=json | tee "$out/bench.txt"

echo "== commands per small memory operation"
"$sim" -- "$bench" --commands | tee "$out/commands.txt"

echo "== system calls per operation (strace -f -c, minus the same program with 0 operations)"
probes="none memread rawread memwrite rawwrite read4 rawread4 write7odd call getproc vget enum"
for p in $probes; do
  n=$probe_count
  [ "$p" = none ] && n=0
  "$sim" -- strace -f -c -o "$out/strace_$p.txt" "$bench" --probe="$p" --count="$n" \
    >"$out/probe_$p.txt"
done

if [ -x "$build/bench/bench_rig" ]; then
  echo "== raw rig"
  "$sim" -- "$build/bench/bench_rig" --benchmark_min_time="$min_time" | tee "$out/rig.txt" || true
fi

python3 - "$out" "$probe_count" <<'EOF'
import json, re, sys, os
out, count = sys.argv[1], int(sys.argv[2])
data = json.load(open(os.path.join(out, "bench.json")))
by = {b["name"]: b for b in data["benchmarks"] if b.get("run_type") != "aggregate"}

def find(prefix):
    return [b for n, b in by.items() if n.startswith(prefix)]

status = []
print("\n==== summary")
print("-- memory, 16 MiB at an aligned address, library vs raw SG_IO loop (same chunks, same connection)")
for b in find("BM_Memory16MiBPaired"):
    what = "write" if "write:1" in b["name"] else "read"
    med, tot, best = b["ratio_median"], b["ratio_total"], b["ratio_best"]
    ok = med >= 0.98
    status.append((f"memory {what} ratio >= 0.98", ok))
    print(f"  {what:5}  library {b['lib_MiB_s']:8.1f} MiB/s  raw {b['raw_MiB_s']:8.1f} MiB/s"
          f"  ratio median {med:.3f}  total {tot:.3f}  best-of {best:.3f}  goal 0.98: {'met' if ok else 'MISSED'}")

print("-- throughput against transfer size (MiB/s), library and raw loop timed in pairs")
print(f"  {'bytes':>9} {'dir':>5} {'lib':>9} {'raw':>9} {'ratio':>6} {'pairs':>5} {'outliers':>8}")
sweep_outliers = 0
for b in find("BM_MemorySweep/"):
    m = re.match(r"BM_MemorySweep/bytes:(\d+)/write:(\d)", b["name"])
    if not m:
        continue
    size, what = int(m.group(1)), "write" if m.group(2) == "1" else "read"
    out_n = int(b["outliers"])
    flag = ""
    # More than a tenth of the pairs off the median: the machine was busy,
    # and the ratio of this row is not to be trusted.
    if out_n * 10 > b["pairs"]:
        flag = "  <- outliers: rerun on a quiet machine"
        sweep_outliers += 1
    print(f"  {size:>9} {what:>5} {b['lib_MiB_s']:9.1f} {b['raw_MiB_s']:9.1f} {b['ratio_median']:6.3f}"
          f" {int(b['pairs']):>5} {out_n:>8}{flag}")
if sweep_outliers:
    print(f"  warning: {sweep_outliers} rows with outliers")

print("-- per-call cost (ns per call; null = SG_IO completed at once in the process)")
for b in find("BM_Overhead"):
    print(f"  {b['label']:45} {b['real_time']:10.1f} ns  sg_io/op {b['sg_io_per_op']:.0f}  allocs/op {b['allocs_per_op']:.0f}")

print("-- services (one device, one process)")
for b in find("BM_Service"):
    print(f"  {b['label']:30} {b['real_time'] / 1000:8.1f} us/call  commands/call {b['commands_per_call']:.2f}  allocs/op {b['allocs_per_op']:.0f}")

print("-- N processes calling echo on one device for 2 s")
for b in find("BM_ContendedCall"):
    print(f"  {int(b['processes'])} processes: {b['calls_per_s']:8.0f} calls/s total,"
          f" share of the fair share min {b['min_share']:.2f} max {b['max_share']:.2f},"
          f" fewest calls of a process {int(b['min_calls'])}, Jain {b['jain_fairness']:.3f},"
          f" failures {int(b['failures'])}, overlapping services {int(b['overlapping_services'])}")
    status.append((f"{int(b['processes'])} processes: no overlapping service", b["overlapping_services"] == 0))

print("-- enumeration")
for b in find("BM_Enumerate"):
    print(f"  {b['label']:40} {b['real_time']:9.1f} us  per node (at least 1) {b['us_per_node'] * 1e6:6.1f} us"
          f"  allocs {b['allocs']:.0f} (in scandir {b['allocs_in_scandir']:.0f})"
          f"  SG_IO {b['sg_io']:.0f}  other ioctl {b['other_ioctl']:.0f}")
    status.append((f"enumeration ({b['label']}): allocations only in scandir",
                   b["allocs"] == b["allocs_in_scandir"]))

allocs = [b for b in by.values() if "allocs_per_op" in b]
status.append(("zero allocations per operation (memory, transport, services)",
               all(b["allocs_per_op"] == 0 for b in allocs)))

print("-- commands per small memory operation")
lines = open(os.path.join(out, "commands.txt")).read().strip().splitlines()
print("  " + lines[-1])
status.append(("small memory operations: exactly the transfers of the layout",
               "differs from the layout in 0," in lines[-1]))

def strace_counts(name):
    counts = {}
    for line in open(os.path.join(out, f"strace_{name}.txt")):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            counts[f[-1]] = int(f[3])
    return counts

def probe(name):
    text = open(os.path.join(out, f"probe_{name}.txt")).read()
    return dict(re.findall(r"(\w+) (\d+)", text))

base = strace_counts("none")
print(f"-- system calls per operation (strace -f -c of {count} operations minus 0), and ioctl at the library boundary")
per_command = {}
for name in ["rawread", "memread", "rawwrite", "memwrite", "rawread4", "read4", "write7odd", "call", "getproc", "vget", "enum"]:
    c = strace_counts(name)
    p = probe(name)
    sg_io = int(p["sg_io"])
    diff = {k: v - base.get(k, 0) for k, v in c.items() if v - base.get(k, 0) != 0}
    total = sum(diff.values())
    per_op = total / count
    per_cmd = total / sg_io if sg_io else 0
    per_command[name] = (per_cmd, diff, sg_io)
    top = ", ".join(f"{k} {v / count:g}" for k, v in sorted(diff.items(), key=lambda kv: -kv[1])[:8])
    print(f"  {name:9} SG_IO/op {sg_io / count:7.1f}  from library/op {int(p['ioctl_from_library']) / count:7.1f}"
          f"  syscalls/op {per_op:8.1f}  per SG_IO {per_cmd:5.2f}  [{top}]")

# Per operation, every kind of system call occurs as often as in the raw
# loop; a difference below one call per operation is a one-time start-up
# call (first use of something in the process), not the hot path. The
# simulator's client polls its socket for the reply a few times before it
# blocks, yielding the CPU between two tries, so the counts of its receive
# call (recvfrom; recv on i386, where the C library calls it by its own
# number) and of sched_yield follow timing (they vary as much between two
# runs of the raw loop); they are left out of the comparison, and the
# library itself never receives from a socket or yields.
POLLING = {"recvfrom", "recv", "sched_yield"}

def same(a, b):
    da, db = per_command[a][1], per_command[b][1]
    for k in set(da) | set(db):
        if k in POLLING:
            continue
        if abs(da.get(k, 0) - db.get(k, 0)) >= count:
            return False
    return True

# Kinds that occur at least once per operation.
def kinds(name):
    return {k for k, v in per_command[name][1].items() if v >= count}

raw_kinds = kinds("rawread") | kinds("rawwrite") | POLLING
# A service takes its turn at the host's semaphore: the kernel's file locks
# on the node and the file (fcntl; under the simulator the node's lock
# opens and closes the node's file in the run), the record mapped for each
# step after a check of its size (mmap, munmap, fstat), the wake of the
# next in the queue (futex), and the holder's pid beside the token
# (getpid). The 32-bit names of the same calls are included.
SERVICE = {"getpid", "fcntl", "fcntl64", "mmap", "mmap2", "munmap", "newfstatat", "fstat",
           "fstat64", "statx", "futex", "openat", "close"}
for name in ["write7odd", "call", "getproc", "vget"]:
    allowed = raw_kinds | (SERVICE if name != "write7odd" else set())
    status.append((f"{name}: no kind of system call beyond those of raw SG_IO"
                   + (" and the turn at the semaphore" if name != "write7odd" else ""),
                   kinds(name) <= allowed))

status.append(("memory read 16 MiB: the same system calls as the raw loop", same("memread", "rawread")))
status.append(("memory write 16 MiB: the same system calls as the raw loop", same("memwrite", "rawwrite")))
status.append(("4-byte read: the same system calls as one raw SG_IO", same("read4", "rawread4")))
for name in ["memread", "memwrite", "read4"]:
    p = probe(name)
    status.append((f"{name}: every SG_IO is the library's own, one per command",
                   p["sg_io"] == p["ioctl_from_library"]))

print("\n==== goals")
for what, ok in status:
    print(f"  {'met   ' if ok else 'MISSED'} {what}")
missed = sum(1 for _, ok in status if not ok)
print(f"{len(status) - missed} of {len(status)} met")
EOF

# The hand-over among processes: served in order, every process the same
# share in every second, bounded waits (bench/fairness.sh has the goals).
echo
echo "== the hand-over of a service among N processes (bench/fairness.sh)"
if [ -n "${TQUSB_BENCH_QUICK:-}" ]; then
  TQUSB_FAIRNESS_PROCESSES="1 2 8" bench/fairness.sh --seconds 1 --rounds 1 "$build"
else
  bench/fairness.sh --rounds 3 "$build"
fi
