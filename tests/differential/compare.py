#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the sg probe under tqusb-sim and compares its output with the
kernel's (the reference), field by field. Every difference must be listed
in the accepted file with its reason, and every listed difference must
still be there, so that the list stays true. Exit status 0 when both hold.

Accepted file: one difference a line, "CASE FIELD REASON...", where FIELD
is a key of the case's line, "_N" for its N-th plain word, or "*" for the
whole case (also a case that only one side has). '#' starts a comment.
"""
import argparse
import os
import subprocess
import sys
import tempfile

# The device the system tier's port 0 carries.
SCENARIO = "device sg0 serial=TQVM00000000 block=none\n"


def parse(text):
    cases = {}
    order = []
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        name, fields, n = words[0], {}, 0
        for w in words[1:]:
            if "=" in w:
                k, v = w.split("=", 1)
                fields[k] = v
            else:
                n += 1
                fields["_%d" % n] = w
        if name in cases:  # a case that occurs again (SG_GET_RESERVED_SIZE)
            k = 2
            while "%s#%d" % (name, k) in cases:
                k += 1
            name = "%s#%d" % (name, k)
        cases[name] = fields
        order.append(name)
    return cases, order


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--accepted", required=True)
    args = ap.parse_args()

    accepted = {}
    with open(args.accepted) as f:
        for no, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split(None, 2)
            if len(words) < 3:
                print("%s:%d: needs CASE FIELD REASON" % (args.accepted, no))
                return 1
            accepted[(words[0], words[1])] = words[2]

    with open(args.reference) as f:
        ref, ref_order = parse(f.read())
    if not ref:
        print("the reference %s is empty" % args.reference)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        scn = os.path.join(tmp, "probe.scn")
        with open(scn, "w") as f:
            f.write(SCENARIO)
        run = subprocess.run([args.sim, "--scenario", scn, "--", args.probe, "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = run.stdout.decode(errors="replace")
    if run.returncode != 0:
        print(out)
        print("the probe exited with status %d" % run.returncode)
        return 1
    sim, sim_order = parse(out)

    seen = set()
    bad = []
    for name in ref_order + [n for n in sim_order if n not in ref]:
        base = name.split("#")[0]
        a, b = ref.get(name), sim.get(name)
        if a is None or b is None:
            key = (base, "*")
            if key in accepted:
                seen.add(key)
            else:
                bad.append("%s: only %s has it" % (name, "the kernel" if b is None else "the simulator"))
            continue
        if (base, "*") in accepted and a != b:
            seen.add((base, "*"))
            continue
        for field in sorted(set(a) | set(b)):
            if a.get(field) == b.get(field):
                continue
            key = (base, field)
            if key in accepted:
                seen.add(key)
                continue
            bad.append("%s %s: kernel %s, simulator %s" % (name, field, a.get(field, "(none)"),
                                                          b.get(field, "(none)")))
    for key in accepted:
        if key not in seen:
            bad.append("accepted difference %s %s is not seen any more: take it off the list" % key)
    for line in bad:
        print(line)
    print("differential: %d case(s) compared, %d accepted difference(s), %d problem(s)"
          % (len(ref), len(seen), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
