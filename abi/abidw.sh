# SPDX-License-Identifier: MIT
# Shared by check.sh and update.sh: how an ABI description of libtqusb is
# made, so that the baseline and the fresh description always match in form.
#
# abi_dump LIB OUT: writes the ABI of the shared library LIB (built with
# debug information) to OUT. Only the types reachable from the public header
# are kept; locations and build paths are left out, and type ids are hashes,
# so the file changes only when the interface does.
abi_root=$(cd "$(dirname "$0")/.." && pwd)
abi_dump() {
  abidw --headers-dir "$abi_root/include" --drop-private-types --drop-undefined-syms \
    --no-show-locs --no-corpus-path --no-comp-dir-path --type-id-style hash \
    --out-file "$2" "$1"
}
# abi_arch LIB: x86_64 or i386, from the ELF class of LIB.
abi_arch() {
  case $(od -An -tx1 -j4 -N1 "$1" | tr -d ' ') in
    01) echo i386 ;;
    02) echo x86_64 ;;
    *) echo unknown ;;
  esac
}
