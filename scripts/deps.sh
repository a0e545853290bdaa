#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that tqusb needs, in one of two sets:
#   demo: what scripts/demo.sh builds and runs (the library, the simulator
#         and the tool): a compiler, CMake, and the 32-bit C library for the
#         simulator's preload module of 32-bit programs;
#   full: everything the tests need besides (scripts/test.sh, .ci/run):
#         GoogleTest, the benchmarks, the sanitizers, sg3_utils, udev and
#         libudev of both word sizes (the simulator's udev tests), qemu for the
#         system tier, the Debian packaging tools, and the i386 architecture.
# Usage: scripts/deps.sh [--demo] [--check]
#   --demo   the demo set only (default: the full set)
#   --check  only list what is missing, one package a line
# As root it installs what is missing; as another user it names the
# packages and the command that installs them, and fails.
set -euo pipefail

DEMO=(
  build-essential cmake gcc-multilib
)
FULL=(
  "${DEMO[@]}"
  pkg-config git file
  g++-multilib
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev libbenchmark-dev:i386
  clang clang-format libclang-rt-14-dev
  valgrind libc6-dbg:i386 strace
  sg3-utils
  udev libudev-dev libudev-dev:i386
  abigail-tools
  python3 python3-venv
  qemu-system-x86 cpio kmod busybox-static:i386
  debhelper dh-python lintian binutils-i686-linux-gnu libstdc++6:i386
)

set_name=full
check=0
for arg in "$@"; do
  case $arg in
    --demo) set_name=demo ;;
    --check) check=1 ;;
    *) echo "usage: scripts/deps.sh [--demo] [--check]" >&2; exit 2 ;;
  esac
done
if [ $set_name = demo ]; then PACKAGES=("${DEMO[@]}"); else PACKAGES=("${FULL[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ $check -eq 1 ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Packages of the other architecture need it added to dpkg first.
foreign=0
for p in "${missing[@]}"; do
  case $p in *:i386) foreign=1 ;; esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "tqusb: missing packages: ${missing[*]}" >&2
  if [ $foreign -eq 1 ]; then
    echo "tqusb: install them with: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  else
    echo "tqusb: install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  fi
  exit 1
fi

echo "tqusb: installing ${missing[*]}"
if [ $foreign -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"
