#!/bin/sh
# SPDX-License-Identifier: MIT
# The preload layer serves a call under every name a program may reach it
# by: a _FORTIFY_SOURCE build calls __realpath_chk for realpath, __open_2 for
# open, and a 32-bit build with a 64-bit time_t calls __fstat64_time64 for
# fstat. For each program given, every such name that it imports and whose
# plain call the layer of its word size wraps must be exported by that
# layer as well; a name left out lets the call pass by the simulator.
#
#   fortified.sh LIBDIR [--needs NAME,NAME,...] PROGRAM ... [-- PROGRAM ...]
#
# LIBDIR holds <triplet>/libtqsim-preload.so. --needs names what the next
# program must import (so that a build that fell back on the plain names
# fails here instead of testing nothing). Programs that do not exist are
# passed over (tools of this machine that may be missing).
set -eu
libdir=$1
shift
status=0
checked=0
needs=""

has() { echo "$exported" | grep -qx "$1"; }
imports() { nm -D --undefined-only "$1" | awk '{ sub(/@.*/, "", $2); print $2 }'; }

# The plain names a checking or 64-bit time name may stand for:
# __realpath_chk -> realpath, __open64_2 -> open64 open,
# __fstatat64_time64 -> fstatat64 fstatat, __utimensat64 -> utimensat.
plain_names() {
  base=${1#__}
  case $base in
    *_chk) base=${base%_chk} ;;
    *_2) base=${base%_2} ;;
    *_time64) base=${base%_time64} ;;
    *64) base=${base%64} ;;
    *) return 0 ;;
  esac
  echo "$base"
  case $base in *64) echo "${base%64}" ;; esac
}

check() { # program
  prog=$1
  case $(od -An -tx1 -j4 -N1 "$prog" | tr -d ' ') in
    01) module=$libdir/i386-linux-gnu/libtqsim-preload.so ;;
    02) module=$libdir/x86_64-linux-gnu/libtqsim-preload.so ;;
    *) echo "passed over: $prog is not an ELF program"; return ;;
  esac
  exported=$(nm -D --defined-only "$module" | awk '{ print $3 }')
  names=$(imports "$prog")
  for n in $(echo "$needs" | tr ',' ' '); do
    echo "$names" | grep -qx "$n" || { echo "FAIL: $prog does not call $n (built without the flags?)"; status=1; }
  done
  for n in $(echo "$names" | grep '^__'); do
    for p in $(plain_names "$n"); do
      has "$p" || continue
      if has "$n"; then
        echo "ok: $(basename "$prog") calls $n, served as $p is"
        checked=$((checked + 1))
      else
        echo "FAIL: $prog calls $n, which the preload layer does not serve ($p is served)"
        status=1
      fi
      break
    done
  done
}

while [ $# -gt 0 ]; do
  case $1 in
    --needs) needs=$2; shift 2; continue ;;
    --) shift; continue ;;
  esac
  if [ -e "$1" ]; then check "$1"; fi
  needs=""
  shift
done
[ $checked -gt 0 ] || { echo "FAIL: no program called a name to check"; status=1; }
exit $status
