#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of tqusb for amd64 and i386 from a copy of the
# tree, runs lintian on them, and checks them:
#   - co-installation: libtqusb1 and libtqusb-dev of both architectures go
#     into one dpkg database (Multi-Arch: same), with the tool and the
#     Python module;
#   - a consumer: the C and C++ examples built with pkg-config and with
#     find_package(tqusb) against the packaged files, for both word sizes,
#     and run with the packaged simulator; the CI example (examples/sim-ci)
#     built against the packaged control API and its test run under the
#     packaged simulator; the Python module imported by the system's
#     python3 from its packaged place.
#
#   scripts/packages.sh [--install] [OUTDIR]
#
# By default the packages are unpacked into a private root under OUTDIR
# (default build/deb) with its own dpkg database, so the machine is not
# changed. --install (CI, a fresh machine, as root) installs them into the
# system with apt-get, checks the installed system, and removes them again.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

install=0
if [ "${1:-}" = "--install" ]; then install=1; shift; fi
out=$(mkdir -p "${1:-build/deb}" && cd "${1:-build/deb}" && pwd)
jobs=$(nproc)
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

# 1. Build, each architecture from its own copy of the tree.
copy_tree() { # dest
  rm -rf "$1"
  mkdir -p "$1"
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -co --exclude-standard | grep -v '^fuzz/corpus/' |
      (cd "$src" && tar -cf - -T -) | tar -xf - -C "$1"
  else
    (cd "$src" && tar -cf - --exclude=./build --exclude=./.git --exclude=./fuzz/corpus .) | tar -xf - -C "$1"
  fi
}
build_arch() { # arch
  local dir="$out/$1"
  copy_tree "$dir/tqusb"
  local args=(-us -uc -b "-j$jobs")
  [ "$1" = amd64 ] || args+=("-a$1" -Pcross)
  echo "==== packages: dpkg-buildpackage ${args[*]}"
  if ! (cd "$dir/tqusb" && dpkg-buildpackage "${args[@]}") >"$dir/build.log" 2>&1; then
    tail -40 "$dir/build.log"
    echo "FAIL: dpkg-buildpackage for $1 (log: $dir/build.log)"
    exit 1
  fi
  rm -rf "$dir/tqusb"
  ok "built $(cd "$dir" && ls ./*.deb | grep -v dbgsym | tr '\n' ' ')"
}
for arch in amd64 i386; do build_arch "$arch"; done

# 2. lintian: no errors, warnings or pedantic hints beyond the overrides in
# debian/.
for arch in amd64 i386; do
  if lintian --pedantic --fail-on error,warning,pedantic "$out/$arch"/tqusb_*_"$arch".changes >"$out/$arch/lintian.log" 2>&1; then
    ok "lintian $arch clean"
  else
    cat "$out/$arch/lintian.log"; bad "lintian $arch"
  fi
done

debs=("$out"/amd64/libtqusb1_*_amd64.deb "$out"/amd64/libtqusb-dev_*_amd64.deb
      "$out"/i386/libtqusb1_*_i386.deb "$out"/i386/libtqusb-dev_*_i386.deb
      "$out"/amd64/libtqsim-control-dev_*_amd64.deb "$out"/i386/libtqsim-control-dev_*_i386.deb
      "$out"/amd64/tqusb_*_amd64.deb "$out"/amd64/tqusb-udev_*_amd64.deb
      "$out"/amd64/python3-tqusb_*_all.deb)

# 3. Install: into the system (CI) or into a private root with its own
# dpkg database, where dpkg itself refuses a co-installation that
# Multi-Arch does not allow.
if [ $install -eq 1 ]; then
  root=""
  export DEBIAN_FRONTEND=noninteractive
  if apt-get install -y "${debs[@]}" >"$out/install.log" 2>&1; then ok "apt-get install of both architectures"
  else cat "$out/install.log"; bad "apt-get install"; exit 1; fi
else
  root="$out/root"
  admin="$root/var/lib/dpkg"
  rm -rf "$root"
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/status"
  : >"$admin/available"
  dpkg --admindir="$admin" --add-architecture i386
  # Dependencies (libc6, python3) are those of this machine, not of the root.
  if dpkg --admindir="$admin" --instdir="$root" --force-not-root --force-depends \
       --force-script-chrootless --no-triggers -i "${debs[@]}" >"$out/install.log" 2>&1; then
    ok "dpkg co-installs libtqusb1 and libtqusb-dev of amd64 and i386 in one root"
  else
    cat "$out/install.log"; bad "dpkg -i of both architectures into $root"; exit 1
  fi
fi
usr="$root/usr"
for f in lib/x86_64-linux-gnu/libtqusb.so.1 lib/i386-linux-gnu/libtqusb.so.1 \
         lib/x86_64-linux-gnu/pkgconfig/tqusb.pc lib/i386-linux-gnu/pkgconfig/tqusb.pc \
         lib/x86_64-linux-gnu/cmake/tqusb/tqusbConfig.cmake lib/i386-linux-gnu/cmake/tqusb/tqusbConfig.cmake \
         include/tqusb.h bin/tqusb bin/tqusb-sim lib/python3/dist-packages/tqusb/__init__.py \
         share/bash-completion/completions/tqusb lib/udev/tqusb-probe lib/udev/rules.d/70-tqusb.rules \
         include/tqsim/tqsim_control.h lib/x86_64-linux-gnu/libtqsim-control.a lib/i386-linux-gnu/libtqsim-control.a \
         lib/x86_64-linux-gnu/pkgconfig/tqsim-control.pc lib/i386-linux-gnu/cmake/tqsim-control/tqsim-controlConfig.cmake; do
  [ -e "$usr/$f" ] && ok "/usr/$f" || bad "/usr/$f missing"
done
# The rule runs the probe where the package put it.
grep -qF 'IMPORT{program}="/usr/lib/udev/tqusb-probe $devnode"' "$usr/lib/udev/rules.d/70-tqusb.rules" 2>/dev/null &&
  ok "the packaged rule runs /usr/lib/udev/tqusb-probe" || bad "the packaged rule does not name /usr/lib/udev/tqusb-probe"

# No package pulls in udev (which would pull its systemd libraries along on
# a plain install): the library only suggests the rule, the tool recommends
# it, and the rule's package enhances udev.
rel() { dpkg-deb -f "$1" Pre-Depends Depends Recommends | sed 's/^[A-Za-z-]*: //' | tr ',|' '\n\n' | sed 's/^ *//; s/[ (:].*//'; }
pulled=""
for d in "${debs[@]}"; do
  for p in $(rel "$d"); do
    case $p in udev | systemd | libudev1) pulled="$pulled $(basename "$d"):$p" ;; esac
  done
done
lib_rel=$(rel "$out"/amd64/libtqusb1_*_amd64.deb | tr '\n' ' ')
if [ -z "$pulled" ] && [ "${lib_rel#*tqusb-udev}" = "$lib_rel" ]; then
  ok "no package depends on or recommends udev, and libtqusb1 only suggests tqusb-udev"
else
  bad "relations that pull udev in:$pulled; libtqusb1 needs: $lib_rel"
fi

# tqusb-udev's maintainer scripts ask udev to look at the sg nodes again
# where udev runs, and do nothing in a chroot or a container. Run here with
# a stand-in udevadm that only notes its arguments.
fake="$out/fake-udevadm"
rm -rf "$fake"; mkdir -p "$fake/bin" "$fake/control"
printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$fake" >"$fake/bin/udevadm"; chmod +x "$fake/bin/udevadm"
dpkg-deb -e "$out"/amd64/tqusb-udev_*_amd64.deb "$fake/control"
want=""
if [ -S /run/udev/control ] && ! ischroot 2>/dev/null; then
  want=$(printf '%s\n' "control --reload-rules" "trigger --subsystem-match=scsi_generic --action=change")
fi
for script in postinst:configure postrm:remove; do
  : >"$fake/calls"
  if PATH="$fake/bin:$PATH" sh "$fake/control/${script%:*}" "${script#*:}" >"$fake/log" 2>&1 &&
     [ "$(cat "$fake/calls")" = "$want" ]; then
    ok "tqusb-udev ${script%:*} ${script#*:}: ${want:+udev is asked to look at the sg nodes again}${want:-nothing where udev does not run}"
  else
    cat "$fake/log"; bad "tqusb-udev ${script%:*} ${script#*:} called udevadm with: $(cat "$fake/calls")"
  fi
done

# 4. Consumers of the packaged files, for both word sizes. In the private
# root, the packaged pc files name /usr; their directories are redirected
# into the root with pkg-config's sysroot.
examples="$src/examples"
consume() { # bits triplet
  local bits=$1 triplet=$2 flags="" work="$out/consumer-$1"
  [ "$bits" = 32 ] && flags=-m32
  rm -rf "$work"; mkdir -p "$work"
  for ex in c cpp; do
    mkdir -p "$work/$ex"
    if ! PKG_CONFIG_LIBDIR="$usr/lib/$triplet/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
         make -C "$work/$ex" -f "$examples/$ex/Makefile" VPATH="$examples/$ex" \
         CC="gcc $flags" CXX="g++ $flags" >"$work/$ex.log" 2>&1; then
      cat "$work/$ex.log"; bad "$bits-bit examples/$ex with pkg-config"; continue
    fi
    ok "$bits-bit examples/$ex built with pkg-config against the packages"
    local tc=()
    [ "$bits" = 32 ] && tc=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/i686-linux-gnu.cmake")
    if cmake -S "$examples/$ex" -B "$work/cmake-$ex" "${tc[@]}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
         -DCMAKE_PREFIX_PATH="$usr" >"$work/cmake-$ex.log" 2>&1 &&
       cmake --build "$work/cmake-$ex" >>"$work/cmake-$ex.log" 2>&1; then
      if grep -qx "tqusb_DIR:PATH=$usr/lib/$triplet/cmake/tqusb" "$work/cmake-$ex/CMakeCache.txt"; then
        ok "$bits-bit examples/$ex built with find_package(tqusb) against the packages"
      else
        bad "$bits-bit find_package(tqusb) took $(grep tqusb_DIR: "$work/cmake-$ex/CMakeCache.txt")"
      fi
    else
      cat "$work/cmake-$ex.log"; bad "$bits-bit examples/$ex with find_package(tqusb)"
    fi
  done
  # The CI example: the application and its test against the packaged
  # control API, the test run under the packaged simulator.
  mkdir -p "$work/sim-ci"
  local pc=(PKG_CONFIG_LIBDIR="$usr/lib/$triplet/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root")
  local libpath=""
  [ -n "$root" ] && libpath="$usr/lib/$triplet"
  if env "${pc[@]}" make -C "$work/sim-ci" -f "$examples/sim-ci/Makefile" VPATH="$examples/sim-ci" \
       CC="gcc $flags" CXX="g++ $flags" >"$work/sim-ci.log" 2>&1 &&
     (cd / && env "${pc[@]}" ${libpath:+LD_LIBRARY_PATH="$libpath"} make -C "$work/sim-ci" \
       -f "$examples/sim-ci/Makefile" VPATH="$examples/sim-ci" TQUSB_SIM="$usr/bin/tqusb-sim" check) \
       >>"$work/sim-ci.log" 2>&1 && grep -qx 'ok: a transient EIO is tried again' "$work/sim-ci.log"; then
    ok "$bits-bit examples/sim-ci built against the packaged control API; its test passes under the packaged tqusb-sim"
  else
    cat "$work/sim-ci.log"; bad "$bits-bit examples/sim-ci against the packages"
  fi
  # Run both builds with the packaged simulator against the packaged library.
  for bin in "$work/c/tqusb-example-c" "$work/cpp/tqusb-example-cpp"; do
    [ -x "$bin" ] || continue
    local lp=""
    [ -n "$root" ] && lp="$usr/lib/$triplet"
    local res
    res=$(env ${lp:+LD_LIBRARY_PATH="$lp"} ldd "$bin" | awk '$1 == "libtqusb.so.1" { print $3 }')
    # (Through the loader's cache the path may run through /lib, the same
    # directory on a merged /usr.)
    [ -n "$res" ] && [ "$(readlink -f "$res")" = "$(readlink -f "$usr/lib/$triplet/libtqusb.so.1")" ] ||
      { bad "$bin resolves libtqusb.so.1 to '$res', not the packaged $usr/lib/$triplet/libtqusb.so.1"; continue; }
    local o rc=0
    o=$(cd / && env ${lp:+LD_LIBRARY_PATH="$lp"} "$usr/bin/tqusb-sim" --devices 1,4 --foreign 2 -- "$bin" 2>&1) || rc=$?
    if [ $rc -eq 0 ] && echo "$o" | grep -qx "all steps passed" && echo "$o" | grep -qx "found device: handle 2"; then
      ok "$bits-bit $(basename "$bin") runs against the packaged library and simulator"
    else
      echo "$o"; bad "$bits-bit $(basename "$bin") under the packaged tqusb-sim (status $rc)"
    fi
  done
}
consume 64 x86_64-linux-gnu
consume 32 i386-linux-gnu

# The packaged tool and Python module.
lp=""
[ -n "$root" ] && lp="$usr/lib/x86_64-linux-gnu"
v=$(sed -n 's/^#define TQUSB_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/tqusb.h")
got=$(env ${lp:+LD_LIBRARY_PATH="$lp"} "$usr/bin/tqusb" --version 2>&1 || true)
[ "$got" = "tqusb $v" ] && ok "packaged tqusb --version: $got" || bad "packaged tqusb --version gave '$got'"
# The USB identity comes from the simulated sysfs, which the packaged (and
# hardened) tool reaches through the checking entry points of the C library:
# each column, and selection by serial and by port.
scn="$out/identity.scn"
printf '%s\n' "device sg0 serial=PKG-A1 usb_id=1234:5678 usb_path=1-4.2" "device sg3 serial=PKG-B2 usb_path=2-1" >"$scn"
o=$(cd / && env ${lp:+LD_LIBRARY_PATH="$lp"} "$usr/bin/tqusb-sim" --scenario "$scn" -- "$usr/bin/tqusb" list 2>&1 || true)
rows=$(echo "$o" | awk '$2 ~ /^\/dev\/sg/ { print $1, $2, $3, $4, $5 }')
want=$(printf '%s\n' "1 /dev/sg0 1234:5678 PKG-A1 1-4.2" "2 /dev/sg3 1d6b:0104 PKG-B2 2-1")
[ "$rows" = "$want" ] && ok "packaged tqusb list under the packaged tqusb-sim shows each node's USB id, serial and path" ||
  bad "packaged tqusb list under tqusb-sim (handle, node, USB id, serial, path expected: $want): $o"
for pick in serial:PKG-B2=3 usb:1-4.2=0; do
  o=$(cd / && env ${lp:+LD_LIBRARY_PATH="$lp"} "$usr/bin/tqusb-sim" --scenario "$scn" -- \
      "$usr/bin/tqusb" -d "${pick%=*}" --json write 0x10 5a 2>&1 || true)
  echo "$o" | grep -q "\"sg\":${pick#*=}," && ok "packaged tqusb -d ${pick%=*} finds /dev/sg${pick#*=}" ||
    bad "packaged tqusb -d ${pick%=*} under tqusb-sim: $o"
done
pypath=""
[ -n "$root" ] && pypath="$usr/lib/python3/dist-packages"
o=$(cd / && env ${lp:+LD_LIBRARY_PATH="$lp"} ${pypath:+PYTHONPATH="$pypath"} PYTHONDONTWRITEBYTECODE=1 \
    "$usr/bin/tqusb-sim" --devices 2 -- /usr/bin/python3 -c \
    'import importlib.metadata as m, os, tqusb; print(os.path.dirname(tqusb.__file__)); print(len(tqusb.devices())); print(m.version("tqusb"))' 2>&1 || true)
[ "$o" = "$(printf '%s\n1\n%s' "$usr/lib/python3/dist-packages/tqusb" "$v")" ] &&
  ok "Debian's python3 imports the packaged module from /usr/lib/python3/dist-packages, finds the device, and importlib.metadata gives its version" ||
  bad "python3 with the packaged module printed: $o"

if [ $install -eq 1 ]; then
  apt-get purge -y libtqusb1:amd64 libtqusb1:i386 libtqusb-dev:amd64 libtqusb-dev:i386 \
    libtqsim-control-dev:amd64 libtqsim-control-dev:i386 tqusb tqusb-udev python3-tqusb \
    >>"$out/install.log" 2>&1 && ok "packages removed again" || bad "apt-get purge"
fi
[ $status -eq 0 ] && echo "packages: all checks passed" || echo "packages: FAILED"
exit $status
