#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds tqusb for x86_64, 32-bit x86 and the sanitizer build, runs the whole
# test suite of each, then the system tier in a virtual machine.
#   TQUSB_PRESETS="x86_64"  scripts/test.sh    # a subset of the builds
#   TQUSB_SKIP_VM=1         scripts/test.sh    # without the virtual machine
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh || exit 1

presets=${TQUSB_PRESETS:-"x86_64 x86 asan"}
jobs=$(nproc)
passed=0
failed=0
status=0

run_preset() {
  local p=$1 log
  log=$(mktemp)
  echo "==== $p: configure and build"
  cmake --preset "$p" >/dev/null || return 1
  cmake --build --preset "$p" --parallel "$jobs" || return 1
  echo "==== $p: tests"
  # Most tests wait on the simulated device rather than the CPU.
  ctest --preset "$p" --parallel $((jobs * 2)) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local total fail
    fail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
  rm -f "$log"
  return "$rc"
}

for p in $presets; do
  if ! run_preset "$p"; then
    echo "==== $p: FAILED"
    status=1
  fi
done

if [ -z "${TQUSB_SKIP_VM:-}" ] && [ -x vm/run.sh ]; then
  echo "==== system tier (qemu)"
  vmlog=$(mktemp)
  vm/run.sh 2>&1 | tee "$vmlog"
  vmrc=${PIPESTATUS[0]}
  line=$(grep -E '^system: [0-9]+ passed, [0-9]+ failed' "$vmlog" | tail -1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/^system: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  fi
  [ "$vmrc" -eq 0 ] || status=1
  rm -f "$vmlog"
fi

echo "total: $passed passed, $failed failed"
exit "$status"
