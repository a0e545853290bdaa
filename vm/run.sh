#!/bin/bash
# SPDX-License-Identifier: MIT
# System tier: runs the library, its tests and tools on a Debian kernel in
# qemu, against USB mass-storage devices that the real usb-storage, SCSI and
# sg drivers present (see docs/system-tier.md). Two machine profiles:
#   i386   Debian's 32-bit x86 kernel; the 32-bit programs, all native
#   amd64  Debian's 64-bit kernel; the 32-bit programs (through the kernel's
#          compat layer) and the 64-bit ones, alone and side by side
#
#   vm/run.sh [--kernel i386|amd64] [--short] [--build DIR] [--build64 DIR]
#             [--only PROG[:TEST]] [--shell] [--timeout SEC] [--keep] [--verbose]
#
#   --kernel K      machine profile (default i386)
#   --short         amd64: the short suite that CI runs (no benchmark, the
#                   long scenarios once, by the 32-bit programs)
#   --build DIR     32-bit build tree (default build/x86; configured with the
#                   x86 preset when it does not exist yet)
#   --build64 DIR   amd64: the x86_64 build tree (default build/x86_64,
#                   configured with the x86_64 preset when absent)
#   --only P[:T]    run one guest program (probe with sg3, raw, lib, tool, scale, bench; on amd64
#                   raw32, lib64, tool32, mixed, ...) or one test of it
#   --usbip         i386: the two-machine USB/IP topology instead of the
#                   ordinary tier: a device host exports the devices, an
#                   application host attaches them and runs the scenarios
#                   (see docs/remote-devices.md); with --short the suite CI
#                   runs (no memory sweep, no netem delays, a short
#                   benchmark with figures only)
#   --shell         no tests: a shell on the console once the devices are up
#   --scenario FILE the device on port 0 serves this simulator scenario file
#   --timeout SEC   outer limit for the whole machine (default 420; amd64 900)
#   --keep          keep the work directory (initramfs, console log)
#   --verbose       show the whole console, not only the result lines
#
# Environment: TQUSB_VM_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tqusb-vm)
# holds the downloaded .debs and the unpacked kernel; later runs need no
# network. TQUSB_VM_UDEV=0 leaves Debian's udev and the access check out of
# the i386 machine.
#
# Exit status: 0 when every test passed or the tier was skipped (the last
# line then says "system: skipped"), 1 when a test failed or the machine did
# not finish, 2 for a bad option. The last line of a run that ran reads
# "system: N passed, M failed".
set -u
set -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
kernel=i386
short=
build=$root/build/x86
build64=$root/build/x86_64
only=
shell=
scenario=
usbip=
timeout_s=
keep=
verbose=

while [ $# -gt 0 ]; do
    case "$1" in
        --kernel) kernel=$2; shift 2 ;;
        --short) short=1; shift ;;
        --build) build=$(realpath -m "$2"); shift 2 ;;
        --build64) build64=$(realpath -m "$2"); shift 2 ;;
        --only) only=$2; shift 2 ;;
        --shell) shell=1; shift ;;
        --usbip) usbip=1; shift ;;
        --scenario) scenario=$(realpath "$2"); shift 2 ;;
        --timeout) timeout_s=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --verbose) verbose=1; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
        *) echo "vm/run.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done

# ---- machine profiles ----
# qemu_bin: the emulator; karch: the Debian architecture of the kernel and
# busybox packages; kmeta/kflavour: the kernel meta package and the flavour
# of the linux-image-6.1.0-NN-FLAVOUR it depends on; words: the word sizes
# of the programs in the machine; limit: the default outer time limit.
profile() {
    case "$1" in
        i386) qemu_bin=qemu-system-i386 karch=i386 kmeta=linux-image-686 kflavour=686
              words=32 limit=420 ;;
        amd64) qemu_bin=qemu-system-x86_64 karch=amd64 kmeta=linux-image-amd64 kflavour=amd64
               words="32 64" limit=900 ;;
        *) return 1 ;;
    esac
}
profile "$kernel" || { echo "vm/run.sh: unknown kernel profile '$kernel' (i386 or amd64)" >&2; exit 2; }
[ -n "$timeout_s" ] || timeout_s=$limit
[ -z "$short" ] || [ "$kernel" = amd64 ] || [ -n "$usbip" ] ||
    { echo "vm/run.sh: --short is an option of --kernel amd64 and of --usbip" >&2; exit 2; }

cache=${TQUSB_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tqusb-vm}

skip() {
    echo "system: skipped: $*"
    echo "system: to run this tier install: apt-get install qemu-system-x86 cpio kmod" \
        "(and dpkg --add-architecture i386 && apt-get update, for the kernel and busybox .debs)"
    exit 0
}

log() { echo "system: $*"; }

# ---- what the machine needs ----
missing=
for tool in $qemu_bin:qemu-system-x86 cpio:cpio depmod:kmod modprobe:kmod \
            dpkg:dpkg gzip:gzip timeout:coreutils; do
    command -v "${tool%%:*}" > /dev/null 2>&1 || missing="$missing ${tool#*:}"
done
[ -z "$missing" ] || skip "missing programs from:$missing"

# ---- the builds ----
# Builds the guest programs in TREE (word size WORD, preset PRESET when the
# tree is the default one and does not exist yet).
build_guest() {
    local tree=$1 word=$2 preset=$3 default=$4 targets="tqvm"
    if [ ! -f "$tree/CMakeCache.txt" ]; then
        if [ "$tree" = "$default" ]; then
            log "configuring the $word-bit build in $tree"
            (cd "$root" && cmake --preset "$preset" > /dev/null) || { echo "system: 0 passed, 1 failed"; exit 1; }
        else
            echo "vm/run.sh: $tree is not a build tree" >&2
            exit 2
        fi
    fi
    log "building the $word-bit guest programs in $tree"
    if (cd "$tree" && cmake --build . --target help 2> /dev/null | grep '\.\.\. tqusb_tool$' > /dev/null); then
        targets="$targets tqusb_tool"
    fi
    if ! cmake --build "$tree" --target $targets -j"$(nproc)" > "$tree/tqvm-build.log" 2>&1; then
        tail -30 "$tree/tqvm-build.log"
        echo "system: 0 passed, 1 failed"
        exit 1
    fi
    [ -x "$tree/vm/tqvm-device" ] || skip "the device program was not built in $tree (firmware model missing?)"
    # ELF class byte: 1 for 32-bit, 2 for 64-bit programs.
    if [ "$(od -An -tu1 -j4 -N1 "$tree/vm/tqvm-device" | tr -d ' ')" != $(( word / 32 )) ]; then
        echo "vm/run.sh: $tree is not a $word-bit x86 build (use the $preset preset)" >&2
        exit 2
    fi
}
build_guest "$build" 32 x86 "$root/build/x86"
[ "$kernel" = amd64 ] && build_guest "$build64" 64 x86_64 "$root/build/x86_64"
# Where the host keeps the console and the figures of this run.
case $kernel in
    i386) out=$build out_name=tqvm ;;
    *) out=$build64 out_name=tqvm-$kernel ;;
esac

# ---- kernel and busybox packages, cached outside the tree ----
mkdir -p "$cache/debs" || skip "cannot create the cache $cache"

# The .deb of PKG ($karch) in the cache, downloading it when absent.
fetch() {
    local pkg=$1 pattern=$2 deb
    deb=$(ls -t "$cache/debs/"$pattern 2> /dev/null | head -1)
    if [ -n "$deb" ] && [ -z "${3:-}" ]; then
        echo "$deb"
        return 0
    fi
    if (cd "$cache/debs" && apt-get download "$pkg:$karch" > "$cache/debs/download.log" 2>&1); then
        ls -t "$cache/debs/"$pattern 2> /dev/null | head -1
        return 0
    fi
    [ -n "$deb" ] && { echo "$deb"; return 0; }
    return 1
}

# The meta package (linux-image-686, linux-image-amd64) depends on the
# current linux-image-6.1.0-NN-FLAVOUR.
kpkg=$(apt-cache depends "$kmeta:$karch" 2> /dev/null |
       sed -n "s/^ *Depends: \\(linux-image-[0-9][^:]*-$kflavour\\)\\(:$karch\\)\\{0,1\\}\$/\\1/p" | head -1)
if [ -n "$kpkg" ]; then
    kdeb=$(fetch "$kpkg" "${kpkg}_*_$karch.deb") ||
        skip "cannot download $kpkg:$karch and none is cached in $cache/debs ($(tail -1 "$cache/debs/download.log" 2> /dev/null))"
else
    kdeb=$(ls -t "$cache/debs/"linux-image-*-${kflavour}_*_$karch.deb 2> /dev/null | head -1)
    [ -n "$kdeb" ] || skip "$kmeta:$karch unknown to apt (dpkg --add-architecture $karch; apt-get update) and no kernel cached in $cache/debs"
fi
bdeb=$(fetch busybox-static "busybox-static_*_$karch.deb") ||
    skip "cannot download busybox-static:$karch and none is cached in $cache/debs"

kdir=$cache/kernel/$(basename "$kdeb" .deb)
if [ ! -f "$kdir/.done" ]; then
    log "unpacking $(basename "$kdeb")"
    rm -rf "$kdir" && mkdir -p "$kdir" && dpkg -x "$kdeb" "$kdir" || skip "cannot unpack $kdeb"
    kver=$(ls "$kdir/lib/modules")
    depmod -b "$kdir" "$kver" || skip "depmod failed for $kver"
    touch "$kdir/.done"
fi
kver=$(ls "$kdir/lib/modules")
vmlinuz=$kdir/boot/vmlinuz-$kver
bdir=$cache/busybox/$(basename "$bdeb" .deb)
if [ ! -x "$bdir/bin/busybox" ]; then
    rm -rf "$bdir" && mkdir -p "$bdir" && dpkg -x "$bdeb" "$bdir" || skip "cannot unpack $bdeb"
fi

# ---- initramfs ----
work=$(mktemp -d /tmp/tqusb-vm.XXXXXX)
cleanup() { [ -n "$keep" ] && echo "system: work directory kept: $work" || rm -rf "$work"; }
trap cleanup EXIT
img=$work/root
mkdir -p "$img"/{bin,dev,proc,sys,tmp,run,root,lib/modules,tqvm/bin,tqvm/lib,tqvm/scenarios}
cp "$bdir/bin/busybox" "$img/bin/busybox"
cp "$here/guest/init.sh" "$img/init"
chmod 755 "$img/init"

# Modules in load order with their parameters; dependencies come from
# modprobe's view of the unpacked tree. dummy_hcd gets 29 ports: 0 to 3 as
# docs/system-tier.md lists them, 4 to 28 for the scale scenarios.
wanted="usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs usb_f_mass_storage
        scsi_common scsi_mod usb-storage sg"
# Modules that scenarios load themselves (tqvm-modprobe NAME in the machine):
# copied with their dependencies, loaded by nobody at boot.
extra_modules="scsi_debug"
[ -n "$usbip" ] && extra_modules="$extra_modules usbip-host vhci-hcd virtio_pci virtio_net sch_netem"
# usbmon, for the bus capture beside the recordings (guest/record.sh)
[ "$kernel" = i386 ] && [ -z "$usbip" ] && extra_modules="$extra_modules usbmon"
module_files() {  # MODULE: the .ko files it needs, in load order
    modprobe -d "$kdir" -S "$kver" --show-depends "$1" 2> /dev/null | awk '$1 == "insmod" {print $2}'
}
: > "$img/lib/modules/load.list"
for m in $wanted; do
    module_files "$m"
done | awk '!seen[$0]++' | while read -r ko; do
    name=$(basename "$ko")
    cp "$ko" "$img/lib/modules/$name"
    case "$name" in
        dummy_hcd.ko) params="num=29" ;;
        usb-storage.ko) params="delay_use=0" ;;
        *) params= ;;
    esac
    echo "$name $params" >> "$img/lib/modules/load.list"
done
grep -q '^sg.ko' "$img/lib/modules/load.list" || skip "kernel $kver lacks a module the tier needs"
mkdir -p "$img/lib/modules/extra"
for m in $extra_modules; do
    module_files "$m" | while read -r ko; do
        cp "$ko" "$img/lib/modules/$(basename "$ko")"
        basename "$ko"
    done > "$img/lib/modules/extra/$m.list"
    [ -s "$img/lib/modules/extra/$m.list" ] || skip "kernel $kver lacks the module $m"
done

# Guest programs; dynamic ones with every library they load, at the same
# paths and in LIBDIR. install_progs TREE BINDIR LIBDIR PROGRAM...
install_progs() {
    local tree=$1 bindir=$img$2 libdir=$img$3 p progs=
    shift 3
    mkdir -p "$bindir" "$libdir"
    for p in "$@"; do
        [ -x "$tree/vm/$p" ] && progs="$progs $tree/vm/$p"
        if [ "$p" = tqusb ]; then
            for t in "$tree/tools/tqusb" "$tree/tools/tqusb/tqusb"; do
                [ -f "$t" ] && [ -x "$t" ] && { progs="$progs $t"; break; }
            done
        fi
    done
    for p in $progs; do
        cp "$p" "$bindir/"
        ldd "$p" 2> /dev/null | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}' |
        while read -r lib; do
            mkdir -p "$img$(dirname "$lib")"
            cp -L "$lib" "$img$lib"
            cp -L "$lib" "$libdir/"
        done
    done
    if [ -f "$here/guest/tool.sh" ] && [ -x "$bindir/tqusb" ]; then
        cp "$here/guest/tool.sh" "$bindir/tool.sh" && chmod 755 "$bindir/tool.sh"
    fi
}
tests="tqvm-raw tqvm-lib tqvm-bench tqusb"
if [ "$kernel" = i386 ]; then
    install_progs "$build" /tqvm/bin /tqvm/lib tqvm-device tqvm-exit tqvm-ctl tqvm-scale tqvm-probe tqvm-record $tests
else
    # The device program and the helpers are the machine's own (64-bit);
    # each word size's test programs, tool and libraries have their own
    # directories: /tqvm/bin32 and /tqvm/lib32, /tqvm/bin64 and /tqvm/lib64.
    install_progs "$build64" /tqvm/bin /tqvm/lib tqvm-device tqvm-exit tqvm-ctl
    install_progs "$build" /tqvm/bin32 /tqvm/lib32 $tests tqvm-probe
    install_progs "$build64" /tqvm/bin64 /tqvm/lib64 $tests tqvm-probe
fi
cp "$here/guest/modprobe.sh" "$img/tqvm/bin/tqvm-modprobe" && chmod 755 "$img/tqvm/bin/tqvm-modprobe"

# Programs unpacked from Debian's i386 packages in DIR into /tqvm/bin, with
# every library they load (from the packages, else the host's i386 ones)
# into /tqvm/lib: with_libs DIR PROGRAM...; status 1 and $missing_lib when
# one is not there.
needed() { readelf -d "$1" 2> /dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
with_libs() {
    local udir=$1 todo f n lib seen=" "
    shift
    todo="$*"
    for f in $todo; do
        cp "$f" "$img/tqvm/bin/" || { missing_lib="no $(basename "$f") in the packages"; return 1; }
    done
    while [ -n "$todo" ]; do
        set -- $todo
        f=$1
        shift
        todo="$*"
        for n in $(needed "$f"); do
            case "$seen" in *" $n "*) continue ;; esac
            seen="$seen$n "
            lib=$(ls "$udir"/lib/i386-linux-gnu/"$n" "$udir"/usr/lib/i386-linux-gnu/"$n" \
                     /lib/i386-linux-gnu/"$n" /usr/lib/i386-linux-gnu/"$n" /lib32/"$n" \
                     /usr/lib32/"$n" 2> /dev/null | head -1)
            [ -n "$lib" ] || { missing_lib="no $n for $(basename "$f")"; return 1; }
            cp -L "$lib" "$img/tqvm/lib/$n"
            todo="$todo $lib"
        done
    done
}

# ---- USB/IP userland (--usbip) ----
# usbip, usbipd and tc come from Debian's i386 packages, with every library
# they load, into /tqvm/bin and /tqvm/lib; the .debs stay in the cache.
if [ -n "$usbip" ]; then
    [ "$kernel" = i386 ] || { echo "vm/run.sh: --usbip runs on the i386 profile" >&2; exit 2; }
    ulands="usbip iproute2 libudev1 libwrap0 libnsl2 libtirpc3 libgssapi-krb5-2 libkrb5-3
            libk5crypto3 libcom-err2 libkrb5support0 libkeyutils1 libbpf1 libelf1 zlib1g libmnl0
            libbsd0 libmd0 libcap2 libxtables12"
    udir=$cache/userland
    mkdir -p "$udir"
    for pkg in $ulands; do
        deb=$(fetch "$pkg" "${pkg}_*_i386.deb") || skip "cannot download $pkg:i386 for --usbip and none is cached"
        [ -f "$udir/.$(basename "$deb")" ] || { dpkg -x "$deb" "$udir" && touch "$udir/.$(basename "$deb")"; } ||
            skip "cannot unpack $deb"
    done
    with_libs "$udir" "$udir/usr/sbin/usbip" "$udir/usr/sbin/usbipd" "$udir/sbin/tc" ||
        skip "--usbip: $missing_lib"
    install_progs "$build" /tqvm/bin /tqvm/lib tqvm-usbip
    cp "$here/guest/usbip.sh" "$img/tqvm/bin/usbip.sh"
    cp "$here/guest/relay.sh" "$img/tqvm/bin/tqvm-relay" && chmod 755 "$img/tqvm/bin/tqvm-relay"
fi
# ---- sg3_utils for the differential (i386 profile) ----
# The programs and their library from Debian's i386 packages, cached like
# the kernel; the guest runs them on the device of port 0 and compares
# with tests/differential/sg3.ref. Without the packages that comparison is
# left out, and the run says so.
if [ "$kernel" = i386 ]; then
    sdir=$cache/sg3
    mkdir -p "$sdir"
    sg3_ok=1
    for pkg in sg3-utils libsgutils2-1.46-2; do
        deb=$(fetch "$pkg" "${pkg}_*_i386.deb") || { sg3_ok=; break; }
        [ -f "$sdir/.$(basename "$deb")" ] || { dpkg -x "$deb" "$sdir" && touch "$sdir/.$(basename "$deb")"; } ||
            { sg3_ok=; break; }
    done
    if [ -n "$sg3_ok" ]; then
        mkdir -p "$img/tqvm/sg3"
        for p in sg_inq sg_vpd sg_turs sg_readcap sg_requests sg_modes sg_luns sg_opcodes sg_sync \
                 sg_raw sg_read sg_dd; do
            cp "$sdir/usr/bin/$p" "$img/tqvm/sg3/" || sg3_ok=
        done
        cp -L "$sdir"/usr/lib/i386-linux-gnu/libsgutils2-*.so.2 "$img/tqvm/lib/" || sg3_ok=
        cp "$root/tests/differential/sg3.sh" "$root/tests/differential/sg3.ref" "$img/tqvm/sg3/"
    fi
    [ -n "$sg3_ok" ] || log "sg3-utils:i386 neither downloaded nor cached: the sg3_utils comparison is left out"
fi

# ---- recording (i386 profile): the simulator, and tcpdump for usbmon ----
# guest/record.sh records the stories of tests/recording/stories.sh with the
# build's tqusb-sim and captures the bus with Debian's tcpdump (cached like
# the USB/IP programs); without tcpdump the capture is left out.
if [ "$kernel" = i386 ] && [ -z "$usbip" ]; then
    mkdir -p "$img/tqvm/sim/bin" "$img/tqvm/sim/lib/i386-linux-gnu" "$img/tqvm/record"
    cp "$build/sim/bin/tqusb-sim" "$img/tqvm/sim/bin/" &&
        cp "$build/sim/lib/i386-linux-gnu/libtqsim-preload.so" "$img/tqvm/sim/lib/i386-linux-gnu/" ||
        skip "no tqusb-sim in $build"
    ldd "$build/sim/bin/tqusb-sim" 2> /dev/null | awk '/=> \// {print $3}' | while read -r lib; do
        cp -L "$lib" "$img/tqvm/lib/"
    done
    cp "$here/guest/record.sh" "$root/tests/recording/stories.sh" "$img/tqvm/record/"
    tdir=$cache/userland
    mkdir -p "$tdir"
    tcpdump_ok=1
    for pkg in tcpdump libpcap0.8 libdbus-1-3 libsystemd0 libgcrypt20 libgpg-error0 liblz4-1 \
               liblzma5 libzstd1 libcap2 libssl3; do
        deb=$(fetch "$pkg" "${pkg}_*_i386.deb") || { tcpdump_ok=; break; }
        [ -f "$tdir/.$(basename "$deb")" ] || { dpkg -x "$deb" "$tdir" && touch "$tdir/.$(basename "$deb")"; } ||
            { tcpdump_ok=; break; }
    done
    if [ -z "$tcpdump_ok" ] || ! with_libs "$tdir" "$tdir/usr/bin/tcpdump"; then
        log "tcpdump:i386 neither downloaded nor cached${missing_lib:+ ($missing_lib)}: the recordings get no bus capture"
        rm -f "$img/tqvm/bin/tcpdump"
    fi
fi

# Debian's udev, with the libraries it loads, and tqusb's rule and probe as
# installed: the access check (guest/udev.sh, 32-bit kernel), and the node
# as udev leaves it for the sg probe (both kernels). Without the packages
# the check is left out and says so.
udev=
if [ "${TQUSB_VM_UDEV:-1}" != 0 ]; then
    case $karch in amd64) multiarch=x86_64-linux-gnu ;; *) multiarch=i386-linux-gnu ;; esac
    udev_pkgs="udev libudev1 libacl1 libblkid1 libcap2 libkmod2 libselinux1 libpcre2-8-0 liblzma5
               libssl3 libzstd1"
    uroot=$work/udev
    missing=
    for p in $udev_pkgs; do
        deb=$(fetch "$p" "${p}_*_$karch.deb") && dpkg -x "$deb" "$uroot" || { missing=$p; break; }
    done
    rule=$build/packaging/udev/70-tqusb.rules
    probe=$build/packaging/udev/tqusb-probe
    if [ -z "$missing" ] && [ -f "$rule" ] && [ -x "$probe" ]; then
        mkdir -p "$img/lib/systemd" "$img/etc/udev/rules.d" "$img/lib/$multiarch" \
            "$img/usr/lib/$multiarch"
        cp -a "$uroot/lib/systemd/systemd-udevd" "$img/lib/systemd/"
        cp -a "$uroot/bin/udevadm" "$img/bin/"
        cp -a "$uroot/lib/udev" "$img/lib/"
        cp -a "$uroot/lib/$multiarch/." "$img/lib/$multiarch/"
        cp -a "$uroot/usr/lib/$multiarch/." "$img/usr/lib/$multiarch/"
        cp "$rule" "$img/etc/udev/rules.d/"
        probe_at=$(sed -n 's/^IMPORT{program}="\([^ ]*\) .*/\1/p' "$rule")
        mkdir -p "$img$(dirname "$probe_at")" && cp "$probe" "$img$probe_at"
        cp "$here/guest/udev.sh" "$img/tqvm/bin/udev.sh" && chmod 755 "$img/tqvm/bin/udev.sh"
        mkdir -p "$img/etc"
        printf 'root:x:0:0:root:/root:/bin/sh\ntquser:x:1000:1000:tqusb user:/tmp:/bin/sh\n' \
            > "$img/etc/passwd"
        printf 'root:x:0:\ndisk:x:6:\ntape:x:26:\ncdrom:x:24:\nplugdev:x:46:tquser\ntquser:x:1000:\n' \
            > "$img/etc/group"
        udev=1
    else
        log "no udev in the machine (${missing:+cannot get $missing:$karch; }rule $rule, probe $probe): the access check is left out"
    fi
fi
# What the guest's /init learns about the machine.
printf 'kernel=%s\nwords="%s"\nshort=%s\nudev=%s\n' "$kernel" "$words" "$short" "$udev" \
    > "$img/tqvm/profile"
for d in "$here/scenarios" "$root/sim/scenarios"; do
    [ -d "$d" ] && cp "$d"/* "$img/tqvm/scenarios/" 2> /dev/null
done
if [ -n "$scenario" ]; then
    [ -f "$scenario" ] || { echo "vm/run.sh: no scenario file $scenario" >&2; exit 2; }
    cp "$scenario" "$img/tqvm/scenarios/"
fi
# /dev/console must exist before /init runs. It goes into a second archive
# written by hand (the kernel unpacks concatenated archives), so that no
# mknod, and no root, is needed.
console_cpio() {
    local name=dev/console
    printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' \
        1 $((0020600)) 0 0 1 0 0 0 0 5 1 $(( ${#name} + 1 )) 0
    printf '%s\0' "$name"
    printf '\0\0\0\0' | head -c $(( (4 - (110 + ${#name} + 1) % 4) % 4 ))
    local trailer=TRAILER!!!
    printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' \
        0 0 0 0 1 0 0 0 0 0 0 $(( ${#trailer} + 1 )) 0
    printf '%s\0' "$trailer"
    printf '\0\0\0\0' | head -c $(( (4 - (110 + ${#trailer} + 1) % 4) % 4 ))
}
{
    (cd "$img" && find . | cpio -o -H newc --quiet)
    console_cpio
} | gzip -1 > "$work/initrd.gz"

# ---- the machine ----
append="console=ttyS0 panic=-1 loglevel=4 cryptomgr.notests noisapnp"
[ -n "$only" ] && append="$append tqvm.only=$only"
[ -n "$shell" ] && append="$append tqvm.shell=1"
[ -n "$scenario" ] && append="$append tqvm.scenario=$(basename "$scenario")"
qemu=("$qemu_bin" -M pc -m 512 -smp 1 -nographic -no-reboot -net none -vga none
      -device isa-debug-exit,iobase=0xf4,iosize=0x04
      -kernel "$vmlinuz" -initrd "$work/initrd.gz" -append "$append")
# ---- USB/IP: two machines on one qemu socket network on 127.0.0.1 ----
if [ -n "$usbip" ]; then
    [ -z "$shell" ] || { echo "vm/run.sh: --usbip has no --shell" >&2; exit 2; }
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    log "USB/IP: booting the device host and the application host ($kver, link 127.0.0.1:$port, limit ${timeout_s} s)"
    start=$(date +%s)
    dev_console=$work/devhost.log
    app_console=$work/apphost.log
    timeout -k 5 "$timeout_s" "$qemu_bin" -M pc -m 512 -smp 1 -nographic -no-reboot -vga none \
        -netdev socket,id=n0,listen=127.0.0.1:$port -device virtio-net-pci,netdev=n0,mac=52:54:00:77:00:01,romfile= \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -kernel "$vmlinuz" -initrd "$work/initrd.gz" -append "$append tqvm.role=devhost" \
        < /dev/null > "$dev_console" 2>&1 &
    devpid=$!
    # The device host listens once qemu is up; the application host connects.
    hexport=$(printf '%04X' "$port")
    for _ in $(seq 100); do
        grep -q "^ *[0-9]*: 0100007F:$hexport 00000000:0000 0A" /proc/net/tcp && break
        sleep 0.1
    done
    timeout -k 5 "$timeout_s" "$qemu_bin" -M pc -m 512 -smp 1 -nographic -no-reboot -vga none \
        -netdev socket,id=n0,connect=127.0.0.1:$port -device virtio-net-pci,netdev=n0,mac=52:54:00:77:00:02,romfile= \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -kernel "$vmlinuz" -initrd "$work/initrd.gz" -append "$append tqvm.role=apphost" \
        < /dev/null > "$app_console" 2>&1
    status=$?
    # The device host ends on the application host's "quit"; give it a moment.
    for _ in $(seq 50); do kill -0 $devpid 2> /dev/null || break; sleep 0.2; done
    kill $devpid 2> /dev/null
    wait $devpid
    devstatus=$?
    elapsed=$(( $(date +%s) - start ))
    tr -d '\r' < "$dev_console" > "$dev_console.txt"
    tr -d '\r' < "$app_console" > "$app_console.txt"
    cp "$app_console.txt" "$out/tqvm-usbip-apphost-console.log"
    cp "$dev_console.txt" "$out/tqvm-usbip-devhost-console.log"
    grep '^TQVM BENCH' "$app_console.txt" > "$out/tqvm-usbip-bench.txt"
    [ -n "$verbose" ] && cat "$dev_console.txt" "$app_console.txt"
    [ -n "$verbose" ] || grep -E '^(TQVM |tqvm: |system: |  )' "$app_console.txt" | grep -v '^system: [0-9]* passed'
    passed=$(cat "$app_console.txt" "$dev_console.txt" | grep -c '^TQVM PASS')
    failed=$(cat "$app_console.txt" "$dev_console.txt" | grep -c '^TQVM FAIL')
    if [ "$status" = 99 ] && [ "$devstatus" = 99 ] && [ "$failed" = 0 ]; then
        log "USB/IP: machines finished in ${elapsed} s: all passed (consoles: $out/tqvm-usbip-*-console.log)"
        echo "system: $passed passed, $failed failed"
        exit 0
    fi
    log "USB/IP: failed after ${elapsed} s (application host qemu status $status, device host $devstatus)"
    for m in devhost apphost; do
        echo "system: $m console (tail):"
        grep -v '^TQVM PASS' "$work/$m.log.txt" | tail -40 | sed 's/^/  | /'
    done
    [ "$failed" -gt 0 ] || failed=1
    echo "system: $passed passed, $failed failed"
    exit 1
fi
log "booting $kver in $qemu_bin ($(du -h "$work/initrd.gz" | cut -f1) initramfs, limit ${timeout_s} s)"
start=$(date +%s)
if [ -n "$shell" ]; then
    timeout --foreground -k 5 "$timeout_s" "${qemu[@]}"
    exit 0
fi
console=$work/console.log
if [ -n "$verbose" ]; then
    timeout -k 5 "$timeout_s" "${qemu[@]}" < /dev/null 2>&1 | tee "$console"
else
    timeout -k 5 "$timeout_s" "${qemu[@]}" < /dev/null > "$console" 2>&1
fi
status=${PIPESTATUS[0]}
elapsed=$(( $(date +%s) - start ))
tr -d '\r' < "$console" > "$console.txt"

[ -n "$verbose" ] || grep -E '^(TQVM |tqvm: |system: |device tq|  )' "$console.txt" |
    grep -v -e '^system: [0-9]* passed' -e '^TQVM FILE '
passed=$(grep -c '^TQVM PASS' "$console.txt")
# The recordings of guest/record.sh, for tests/recording/data.
if grep -q '^TQVM FILE record.tar ' "$console.txt"; then
    rm -rf "$out/tqvm-record" && mkdir -p "$out/tqvm-record"
    grep '^TQVM FILE record.tar ' "$console.txt" | cut -d' ' -f4 | base64 -d > "$work/record.tar" &&
        tar -xf "$work/record.tar" -C "$out/tqvm-record" &&
        log "recordings of the real kernel in $out/tqvm-record"
fi
failed=$(grep -c '^TQVM FAIL' "$console.txt")

# The benchmark's figures, for docs/benchmarks.md.
grep '^TQVM BENCH' "$console.txt" > "$work/bench.txt" && cp "$work/bench.txt" "$out/$out_name-bench.txt"
cp "$console.txt" "$out/$out_name-console.log"

case $status in
    99)
        log "machine finished in ${elapsed} s: all passed (console: $out/$out_name-console.log)"
        echo "system: $passed passed, $failed failed"
        exit 0 ;;
    101)
        log "machine finished in ${elapsed} s with failures (console: $out/$out_name-console.log)"
        [ "$failed" -gt 0 ] || failed=1
        echo "system: $passed passed, $failed failed"
        exit 1 ;;
    124|137)
        log "the machine did not finish within ${timeout_s} s; console tail:" ;;
    *)
        log "the machine ended without a verdict (qemu status $status); console tail:" ;;
esac
tail -25 "$console.txt" | sed 's/^/  | /'
echo "system: $passed passed, $((failed + 1)) failed"
exit 1
