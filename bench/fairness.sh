#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hand-over of a service among N processes on one simulated device
# (bench/bench_fairness.cpp), in each build given, for N = 2 to 64.
#
#   bench/fairness.sh [--seconds S] [--rounds R] [--baseline LIBDIR] BUILD_DIR...
#
# Each figure is the median of R rounds. With --baseline, each round runs
# the same program against the libtqusb.so.1 in LIBDIR right before it runs
# against the build's own (paired and interleaved), and the table shows
# both. The goals, checked for the build's own library:
#   worst wait <= 2 x N x mean service time + the worst wait of one process
#     alone (what the machine's scheduling adds to any wait);
#   Jain's index over every whole second >= 0.95;
#   no overlapping service.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=3
rounds=3
baseline=""
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    -*) echo "fairness.sh: unknown option $1" >&2; exit 2 ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(build/x86_64)
counts=${TQUSB_FAIRNESS_PROCESSES:-"1 2 4 8 16 32 64"}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for build in "${builds[@]}"; do
  bench=$build/bench/bench_fairness
  sim=$build/sim/bin/tqusb-sim
  for f in "$bench" "$sim"; do
    [ -x "$f" ] || { echo "fairness.sh: $f not found; build $build first" >&2; exit 1; }
  done
  for n in $counts; do
    for r in $(seq "$rounds"); do
      if [ -n "$baseline" ]; then
        LD_LIBRARY_PATH=$baseline "$sim" -- "$bench" "$n" "$seconds" | sed 's/^{/{"library": "baseline", /' >>"$results"
      fi
      "$sim" -- "$bench" "$n" "$seconds" | sed 's/^{/{"library": "own", /' >>"$results"
    done
  done
done

python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
groups = {}
for r in rows:
    groups.setdefault((r["word_size"], r["processes"], r["library"]), []).append(r)
def med(rs, k):
    return statistics.median(r[k] for r in rs)
print(f"{'bits':>4} {'N':>3} {'library':>8} {'services/s':>10} {'mean ms':>8} {'worst ms':>9} "
      f"{'p99 ms':>7} {'worst/(N*mean)':>14} {'Jain min':>8} {'overlaps':>8}")
status = []
for (bits, n, lib), rs in sorted(groups.items()):
    print(f"{bits:>4} {n:>3} {lib:>8} {med(rs,'services_per_s'):>10.0f} {med(rs,'mean_service_ms'):>8.4f} "
          f"{med(rs,'worst_wait_ms'):>9.2f} {med(rs,'p99_wait_ms'):>7.2f} {med(rs,'worst_wait_ratio'):>14.2f} "
          f"{med(rs,'jain_min'):>8.3f} {max(r['overlaps'] + r['device_overlaps'] for r in rs):>8}")
    if lib != "own" or n == 1:
        continue
    alone = groups.get((bits, 1, "own"))
    floor = med(alone, "worst_wait_ms") if alone else 0.0
    bound = 2 * n * med(rs, "mean_service_ms") + floor
    status.append((f"{bits}-bit, {n} processes: worst wait {med(rs,'worst_wait_ms'):.2f} ms"
                   f" <= 2 N x mean + alone = {bound:.2f} ms", med(rs, "worst_wait_ms") <= bound))
    status.append((f"{bits}-bit, {n} processes: Jain's index >= 0.95 in every second",
                   med(rs, "jain_min") >= 0.95))
    status.append((f"{bits}-bit, {n} processes: no overlapping service",
                   all(r["overlaps"] == 0 and r["device_overlaps"] == 0 for r in rs)))
for what, ok in status:
    print(("met    " if ok else "MISSED ") + what)
missed = sum(1 for _, ok in status if not ok)
print(f"{len(status) - missed} of {len(status)} met")
sys.exit(1 if missed else 0)
PY
