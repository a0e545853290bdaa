#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds tqusb for x86_64, 32-bit x86 and the sanitizer builds (the thread
# sanitizer one holds only the threaded trace test), runs the whole
# test suite of each, then the system tier in a virtual machine. The
# hardened build (32-bit, Debian's hardening flags) holds only what the
# tests of hardened callers under the simulator need, and runs those.
#   TQUSB_PRESETS="x86_64"  scripts/test.sh    # a subset of the builds
#   TQUSB_SKIP_VM=1         scripts/test.sh    # without the virtual machine
#   TQUSB_SKIP_PACKAGES=1   scripts/test.sh    # without the Debian packages
set -uo pipefail
cd "$(dirname "$0")/.."

# .ci/run has installed the packages already.
[ -n "${TQUSB_DEPS_DONE:-}" ] || scripts/deps.sh || exit 1

presets=${TQUSB_PRESETS:-"x86_64 x86 asan tsan hardened"}
jobs=$(nproc)
passed=0
failed=0
status=0

# Passed and failed counts of one ctest run, from its JUnit report.
junit_counts() {
  python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
failed = passed = 0
for s in suites:
    for case in s.findall("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is None and status not in ("notrun", "disabled"):
            passed += 1
print(passed, failed)
PY
}

# The hardened build takes its flags from dpkg-buildflags, as the package
# build does (the preset holds those of Debian 12).
hardened_flags() {
  command -v dpkg-buildflags >/dev/null || return 0
  local get="env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get"
  echo "-DCMAKE_C_FLAGS=-m32 $($get CPPFLAGS) $($get CFLAGS)"
  echo "-DCMAKE_CXX_FLAGS=-m32 $($get CPPFLAGS) $($get CXXFLAGS)"
  for kind in EXE SHARED MODULE; do echo "-DCMAKE_${kind}_LINKER_FLAGS=-m32 $($get LDFLAGS)"; done
}

build_preset() {
  echo "==== $1: configure and build"
  local args=()
  [ "$1" = hardened ] && mapfile -t args < <(hardened_flags)
  cmake --preset "$1" "${args[@]}" >/dev/null && cmake --build --preset "$1" --parallel "$jobs"
}

test_preset() {
  local p=$1 junit
  junit=$(mktemp --suffix=.xml)
  echo "==== $p: tests"
  # Most tests wait on the simulated device rather than the CPU.
  ctest --preset "$p" --parallel $((jobs * 2)) --output-junit "$junit"
  local rc=$?
  local counts
  if counts=$(junit_counts "$junit"); then
    passed=$((passed + ${counts% *}))
    failed=$((failed + ${counts#* }))
  else
    echo "==== $p: no test report"
    rc=1
  fi
  rm -f "$junit"
  return "$rc"
}

# Every build first: the tests that mix 32- and 64-bit processes run the
# other build's programs.
built=""
for p in $presets; do
  if build_preset "$p"; then
    built="$built $p"
  else
    echo "==== $p: build FAILED"
    status=1
  fi
done
for p in $built; do
  if ! test_preset "$p"; then
    echo "==== $p: FAILED"
    status=1
  fi
done

# The system tier: the 32-bit kernel, then the short suite on the 64-bit one,
# then the short USB/IP suite on two 32-bit machines.
run_vm() {
  echo "==== system tier (qemu): vm/run.sh $*"
  local vmlog vmrc line
  vmlog=$(mktemp)
  vm/run.sh "$@" 2>&1 | tee "$vmlog"
  vmrc=${PIPESTATUS[0]}
  line=$(grep -E '^system: [0-9]+ passed, [0-9]+ failed' "$vmlog" | tail -1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/^system: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  fi
  [ "$vmrc" -eq 0 ] || status=1
  rm -f "$vmlog"
}
if [ -z "${TQUSB_SKIP_VM:-}" ] && [ -x vm/run.sh ]; then
  run_vm
  run_vm --kernel amd64 --short
  run_vm --usbip --short
fi

# Both word sizes installed into one prefix side by side.
if [ -d build/x86_64 ] && [ -d build/x86 ] && [[ " $presets " == *" x86_64 "* ]] && [[ " $presets " == *" x86 "* ]]; then
  echo "==== x86_64 and x86 installed into one prefix: tests/packaging/multiarch.sh"
  if sh tests/packaging/multiarch.sh build/x86_64 build/x86 build/multiarch; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
fi

# The Debian packages of amd64 and i386: built, lintian, co-installed, and a
# consumer built against them (scripts/packages.sh). CI, on a fresh
# machine, installs them into the system; elsewhere they go into a private
# root and the machine is left as it is.
if [ -z "${TQUSB_SKIP_PACKAGES:-}" ]; then
  echo "==== Debian packages: scripts/packages.sh"
  pkg_args=()
  [ -n "${TQUSB_PACKAGES_INSTALL:-}" ] && pkg_args=(--install)
  if scripts/packages.sh "${pkg_args[@]}" build/deb; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
fi

echo "total: $passed passed, $failed failed"
exit "$status"
