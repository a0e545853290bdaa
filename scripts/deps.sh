#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing tqusb needs.
# Usage: scripts/deps.sh [--check]   (--check only lists what is missing)
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git file
  g++-multilib
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev libbenchmark-dev:i386
  clang clang-format libclang-rt-14-dev
  valgrind libc6-dbg:i386 strace
  sg3-utils
  abigail-tools
  python3 python3-setuptools python3-wheel python3-pip python3-venv
  qemu-system-x86 cpio kmod busybox-static:i386
  debhelper dh-python lintian binutils-i686-linux-gnu libstdc++6:i386
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${1:-}" = "--check" ]; then
  printf '%s\n' "${missing[@]}"
  exit 0
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "tqusb: missing packages: ${missing[*]}" >&2
  echo "tqusb: install them with: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "tqusb: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"
