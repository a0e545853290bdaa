#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the sg probe under tqusb-sim and compares its output with the
kernel's (the reference), field by field. Every difference must be listed
in the accepted file with its reason, and every listed difference must
still be there, so that the list stays true. Exit status 0 when both hold.

Accepted file: one difference a line, "CASE FIELD REASON...", where FIELD
is a key of the case's line, "_N" for its N-th plain word, or "*" for the
whole case (also a case that only one side has); "PROFILE[,PROFILE]:CASE"
limits the line to those kernels (--profile: i386, amd64, amd64_compat,
or disk_i386 and disk_amd64 for the sysfs tree of a disk that is not on
USB, which only lines that name them apply to). '#' starts a comment.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile

# The device the system tier's port 0 carries; and the disk that stands for
# its scsi_debug node (no sd driver there either).
SCENARIO = "device sg0 serial=TQVM00000000 block=none\n"
DISK_SCENARIO = "device sg0 disk block=none\n"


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


MAGIC = 0x4D495354  # the simulator's wire format (sim/server/tqsim_wire.h)
HELLO_CONTROL = 2


def control(words):
    """The probe's --ctl under the simulator: one control line of the system
    tier's device program, as the simulator's control socket takes it for
    the device at sg0."""
    line = " ".join(words)
    if words[:1] == ["fault"]:
        line = "fault sg0 " + " ".join(words[1:])
    elif words[:1] == ["unplug"]:
        line = "unplug 0 %s" % ("-1" if words[1:] in ([], ["forever"]) else words[1])
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.environ["TQSIM_CONTROL"])
    s.sendall(struct.pack("<8I8I", MAGIC, 1, HELLO_CONTROL, 0, 0, os.getpid(), 0, 0, *([0] * 8)))
    text = line.encode()
    s.sendall(struct.pack("<IiII", MAGIC, 0, len(text), 0) + text)
    head = b""
    while len(head) < 16:
        chunk = s.recv(16 - len(head))
        if not chunk:
            return 1
        head += chunk
    _, status, length, _ = struct.unpack("<IiII", head)
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    if status != 0:
        print(body.decode(errors="replace"), file=sys.stderr)
    return 0 if status == 0 else 1


def main():
    if sys.argv[1:2] == ["--control"]:
        return control(sys.argv[2:])
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--accepted", required=True)
    ap.add_argument("--profile", required=True, help="the kernel of the reference")
    ap.add_argument("--kernel", help="the kernel the simulator stands for (tqusb-sim --kernel)")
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
            case = words[0]
            scoped = ":" in case and not case.startswith("sysfs:")
            if scoped:
                profiles, case = case.split(":", 1)
                if args.profile not in profiles.split(","):
                    continue
            elif args.profile.startswith("disk"):
                continue
            accepted[(case, words[1])] = words[2]

    with open(args.reference) as f:
        ref, ref_order = parse(f.read())
    if not ref:
        print("the reference %s is empty" % args.reference)
        return 1
    disk = args.profile.startswith("disk")
    with tempfile.TemporaryDirectory() as tmp:
        scn = os.path.join(tmp, "probe.scn")
        with open(scn, "w") as f:
            f.write(DISK_SCENARIO if disk else SCENARIO)
        ctl = "%s %s --control" % (sys.executable, os.path.abspath(__file__))
        kernel = ["--kernel", args.kernel] if args.kernel else []
        probe = ["--sg", "0", "--sysfs"] if disk else ["--port", "0", "--ctl", ctl]
        run = subprocess.run([args.sim, "--scenario", scn] + kernel + ["--", args.probe] + probe,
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
