#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library exports exactly its documented interface: compares the
# dynamic symbol table (demangled, one line per name and kind) with the
# expected list. Constructors and destructors appear once per name; the
# ODR indicators that AddressSanitizer adds beside each global are not part
# of the interface.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | grep -v ' __odr_asan' | c++filt | awk '{
    kind = $2; $1 = ""; $2 = ""; sub(/^  /, "");
    if (kind == "B" || kind == "D") kind = "D";   # data, zero-filled or not
    if (kind == "W") kind = "T";
    print kind " " $0 }' | sort -u)
if ! diff -u <(sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "exported symbols of $lib differ from $expected (- expected, + exported)" >&2
  exit 1
fi
echo "exports: $(wc -l <<<"$actual") symbols as expected"
