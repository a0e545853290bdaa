#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one fuzz target for a bounded time on its seed corpus.
#   run_fuzz.sh FUZZER CORPUS_DIR SECONDS
# New inputs go to a scratch directory, so the seed corpus in the source
# tree is only read. A crash, leak, sanitizer report or time-out of a single
# input fails the run; its input is printed in base64 for a reproduction
# with "FUZZER crash-file".
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tqusb-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/new"
rc=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus" >"$work/log" 2>&1 || rc=$?
tail -n 12 "$work/log"
if [ "$rc" -ne 0 ]; then
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] || continue
    echo "failing input $(basename "$f") (base64): $(base64 -w0 "$f")"
  done
  grep -m 20 -E 'ERROR|runtime error|fuzz_' "$work/log" || true
  exit "$rc"
fi
echo "fuzz: $(basename "$fuzzer") ran ${seconds}s on $(ls "$corpus" | wc -l) seeds, $(ls "$work/new" | wc -l) new inputs, no failure"
