#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every place that lists the C interface lists the same functions.

Usage: check_c_interface.py "Fn1;Fn2;..." tqusb.h exports.txt tqusb/__init__.py
                            header_c.c frame_test.cpp

The list is the one of the top-level CMakeLists.txt (TQUSB_C_FUNCTIONS), from
which the manual page links are made. Against it: the declarations of the
header, the exported symbols, the Python prototypes, the C compile check of
the header, and the handle-rule test (every function that takes a handle).
"""
import re
import sys


def names(text, pattern):
    return set(re.findall(pattern, text))


def main():
    listed = set(sys.argv[1].split(";"))
    header, exports, python, header_c, frame_test = (open(p).read() for p in sys.argv[2:7])
    declared = dict(re.findall(r"TQUSB_API [^;]*?\bTqUSB_(\w+)\(([^)]*)\)", header, re.S))
    takes_handle = {f for f, params in declared.items() if params.strip().startswith("int nHandle")}
    places = {
        "include/tqusb.h declarations": set(declared),
        "tests/lib/exports.txt": names(exports, r"^T TqUSB_(\w+)$".replace("^", "(?m)^")),
        "python/tqusb prototypes": names(python, r'"TqUSB_(\w+)":'),
        "tests/packaging/header_c.c": names(header_c, r"\bTqUSB_(\w+),"),
    }
    bad = 0
    for place, found in places.items():
        for fn in sorted(listed - found):
            print(f"{place}: TqUSB_{fn} is missing")
            bad += 1
        for fn in sorted(found - listed):
            print(f"{place}: TqUSB_{fn} is not in TQUSB_C_FUNCTIONS")
            bad += 1
    rule = names(frame_test, r"\bTqUSB_(\w+)\(h\b")
    for fn in sorted((takes_handle & listed) - rule):
        print(f"tests/lib/core/frame_test.cpp: the handle rule is not checked for TqUSB_{fn}")
        bad += 1
    if bad:
        print(f"{bad} differences from the list of C functions")
        return 1
    print(f"{len(listed)} C functions, listed alike in every place")
    return 0


if __name__ == "__main__":
    sys.exit(main())
