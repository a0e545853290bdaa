# SPDX-License-Identifier: MIT
"""Tests of the Python module tqusb against simulated devices.

Run under the simulator with the devices of devices.scenario: supported
devices at sg1 and sg4 and a device of another kind at sg2 (ctest does this):

    tqusb-sim --scenario tests/python/devices.scenario -- python3 -m unittest discover -s tests/python

PYTHONPATH must reach python/ and TQUSB_LIBRARY name the built library.
Outside the simulator every test is skipped, so that no real device is
touched.
"""

import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import tqusb

UNDER_SIM = "TQSIM_CONTROL" in os.environ
if os.environ.get("TQUSB_REQUIRE_SIM") and not UNDER_SIM:
    # ctest runs this under tqusb-sim; skipping everything there would hide a fault.
    raise RuntimeError("TQUSB_REQUIRE_SIM is set, but this is not running under tqusb-sim")
needs_sim = unittest.skipUnless(UNDER_SIM, "needs the simulated devices of tqusb-sim")


def pattern(n, seed=0):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def words(*values):
    return b"".join(v.to_bytes(4, "little") for v in values)


@needs_sim
class EnumerationTest(unittest.TestCase):
    def test_supported_devices_get_handles_in_sg_order(self):
        found = tqusb.devices()
        # sg1 and sg4 are supported, the foreign disk at sg2 is passed over.
        self.assertEqual([d.handle for d in found], [1, 2])

    def test_first_device_gives_only_handle_1(self):
        dev = tqusb.first_device()
        self.assertEqual(dev.handle, 1)
        dev.connect()
        self.assertTrue(dev.is_alive())

    def test_open_connects_and_rejects_missing_index(self):
        self.assertEqual(tqusb.open(1).handle, 2)
        with self.assertRaisesRegex(tqusb.NoDeviceError, "index 2 .* only 2 supported devices"):
            tqusb.open(2)

    def test_new_enumeration_makes_old_devices_stale(self):
        old = tqusb.open()
        tqusb.devices()
        with self.assertRaisesRegex(tqusb.StaleHandleError, "earlier enumeration"):
            old.read(0, 4)


@needs_sim
class DeviceTest(unittest.TestCase):
    def setUp(self):
        self.dev = tqusb.open()

    def test_memory_round_trip_at_any_alignment(self):
        # (address, length): head word, tail, a single byte, several 64 KiB commands.
        cases = [(0x10000001, 3), (0x10000102, 1), (0x10000203, 2), (0x10000400, 4),
                 (0x10001005, 70000), (0x10100000, 0x20002)]
        for i, (address, length) in enumerate(cases):
            with self.subTest(address=hex(address), length=length):
                data = pattern(length, seed=i)
                self.dev.write(address, data)
                self.assertEqual(self.dev.read(address, length), data)

    def test_write_leaves_neighbour_bytes_alone(self):
        self.dev.write(0x10200000, b"\xaa" * 8)
        self.dev.write(0x10200003, b"\x01\x02")
        self.assertEqual(self.dev.read(0x10200000, 8), b"\xaa\xaa\xaa\x01\x02\xaa\xaa\xaa")

    def test_write_accepts_bytes_like_objects(self):
        self.dev.write(0x10300000, bytearray(b"abc"))
        self.dev.write(0x10300003, memoryview(b"def"))
        self.assertEqual(self.dev.read(0x10300000, 6), b"abcdef")

    def test_call_sum_by_name_and_by_address(self):
        address = self.dev.proc("sum")
        self.assertNotEqual(address, 0)
        self.assertEqual(self.dev.call("sum", words(1, 2, 3))[:4], words(6))
        result = self.dev.call(address, words(40, 2, 0xFFFFFFFF))
        # The sum wraps at 32 bits and the other words come back unchanged.
        self.assertEqual(result, words(41, 2, 0xFFFFFFFF))

    def test_call_with_longer_result_buffer_pads_the_arguments(self):
        self.assertEqual(self.dev.call("echo", b"hi", length=6), b"hi\0\0\0\0")

    def test_failing_device_function_fails_the_call(self):
        # "fail" makes the device refuse the result command with CHECK
        # CONDITION: the call fails, and the next one on the handle works.
        with self.assertRaisesRegex(tqusb.DeviceError, "call of the function at 0x"):
            self.dev.call("fail", b"1234")
        self.assertEqual(self.dev.call("echo", b"ok"), b"ok")

    def test_unknown_function_name(self):
        with self.assertRaisesRegex(tqusb.ProcNotFoundError, "lookup of 'no_such_function'"):
            self.dev.proc("no_such_function")

    def test_vendor_data_round_trip(self):
        for code in (0x00, 0x42, 0xFF):
            with self.subTest(code=code):
                data = pattern(100, seed=code)
                self.dev.vset(code, data)
                self.assertEqual(self.dev.vget(code, len(data)), data)

    def test_timeout_is_per_device(self):
        other = tqusb.Device(2)
        self.assertEqual(self.dev.timeout, 15)
        self.dev.timeout = 3
        self.assertEqual(self.dev.timeout, 3)
        self.assertEqual(other.timeout, 15)
        self.dev.timeout = 15

    def test_bad_arguments_are_refused_before_the_device(self):
        # Every one is a tqusb.Error, and still the ValueError or TypeError
        # that older callers catch; no message shows a negative number in hex.
        cases = [
            (ValueError, "run past the end", lambda: self.dev.read(0xFFFFFFF0, 0x11)),
            (ValueError, "run past the end", lambda: self.dev.write(0xFFFFFFFF, b"ab")),
            (ValueError, "address -1 is outside 0 .. 0xFFFFFFFF", lambda: self.dev.read(-1, 1)),
            (ValueError, "length -4 is outside", lambda: self.dev.vget(1, -4)),
            (ValueError, "function address -5 is outside", lambda: self.dev.call(-5, b"x")),
            (ValueError, "code is an int from 0 to 0xFF, not -1", lambda: self.dev.vset(-1, b"x")),
            (TypeError, "address must be an int", lambda: self.dev.read("0", 1)),
            (TypeError, "must be an int, not bool", lambda: self.dev.vget(True, 1)),
            (TypeError, "data must be bytes-like, not str", lambda: self.dev.write(0, "text")),
            (TypeError, "args must be bytes-like, not int", lambda: self.dev.call("echo", 5)),
            (TypeError, "a function name is a str or bytes", lambda: self.dev.proc(3.5)),
            (ValueError, "longer than the 65536 bytes", lambda: self.dev.call("echo", bytes(0x10001))),
            (ValueError, "longer than the 65536 bytes", lambda: self.dev.vget(1, 0x10001)),
            (ValueError, "vendor command code", lambda: self.dev.vset(0x100, b"x")),
            (ValueError, "zero byte", lambda: self.dev.proc("a\0b")),
            (ValueError, "cannot be empty", lambda: self.dev.proc("")),
            (ValueError, "cannot be sent", lambda: self.dev.proc("\ud800")),
            (ValueError, "timeout 4294968 s is outside 0 .. 4294967 s",
             lambda: setattr(self.dev, "timeout", 4294968)),
            (ValueError, "timeout -1 s is outside", lambda: setattr(self.dev, "timeout", -1)),
            (TypeError, "timeout must be an int", lambda: setattr(self.dev, "timeout", 1.5)),
            (ValueError, "handle 0 is outside 1 .. 26", lambda: tqusb.Device(0)),
            (TypeError, "handle must be an int", lambda: tqusb.Device("1")),
            (ValueError, "without blanks", lambda: tqusb.set_trace(True, directory="/a b")),
        ]
        for cls, text, action in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(cls, text) as caught:
                    action()
                self.assertIsInstance(caught.exception, tqusb.ArgumentError)
                self.assertIsInstance(caught.exception, tqusb.Error)
                self.assertNotIn("0x-", str(caught.exception))
        self.assertEqual(self.dev.timeout, 15, "a refused time-out leaves the old one")

    def test_a_huge_length_is_refused_before_any_buffer_is_made(self):
        import tracemalloc
        tracemalloc.start()
        try:
            with self.assertRaisesRegex(tqusb.ArgumentError, "longer than the 65536 bytes"):
                self.dev.call("echo", b"ab", length=0xFFFFFFFF)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        self.assertLess(peak, 1 << 20)

    def test_the_longest_time_out_is_kept(self):
        self.dev.timeout = tqusb.MAX_TIMEOUT
        self.assertEqual(self.dev.timeout, 4294967)
        self.dev.timeout = 15

    def test_names_go_to_the_device_as_utf8(self):
        # The device compares bytes: the UTF-8 of a str, or the bytes given.
        with self.assertRaisesRegex(tqusb.ProcNotFoundError, "lookup of 'caf\u00e9'"):
            self.dev.proc("caf\u00e9")
        with self.assertRaisesRegex(tqusb.ProcNotFoundError, r"lookup of 'caf\\xff'"):
            self.dev.proc(b"caf\xff")
        self.assertEqual(self.dev.proc(b"sum"), self.dev.proc("sum"))


@needs_sim
class InterruptTest(unittest.TestCase):
    """Ctrl-C during a device call, in a child process under the same
    simulator: the device function sleep keeps the call busy."""

    CHILD = """
import sys, tqusb
dev = tqusb.open()
print("calling", flush=True)
try:
    dev.call("sleep", int(sys.argv[1]).to_bytes(4, "little"))
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    if sys.argv[2] == "again":
        print("echo:", dev.call("echo", b"ok"), flush=True)
    sys.exit(5)
"""

    def interrupt(self, sleep_us, after_s, then):
        import signal
        import time
        child = subprocess.Popen([sys.executable, "-c", self.CHILD, str(sleep_us), then],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline(), "calling\n")
        time.sleep(after_s)
        child.send_signal(signal.SIGINT)
        # Well before the 20 s of the long call: a child that waited for it
        # fails here.
        out, err = child.communicate(timeout=15)
        return child.returncode, out, err

    def test_ctrl_c_acts_during_a_long_call(self):
        # 20 s of device work: Ctrl-C raises KeyboardInterrupt after the 5 s
        # grace, long before the call would end. The child then exits with
        # the call still running: it ends as by Ctrl-C, without unloading
        # the library under the call.
        import signal
        code, out, err = self.interrupt(20000000, 0.5, "exit")
        self.assertEqual(out, "interrupted\n", err)
        self.assertEqual(code, -signal.SIGINT, err)
        self.assertIn("tqusb: ending the device call first (at most 5 s", err)
        self.assertIn("tqusb: the device call goes on in the background", err)

    def test_a_short_call_ends_before_the_interrupt(self):
        # 1 s of work: the call ends within the grace, then KeyboardInterrupt
        # comes, and the device answers the next call at once.
        code, out, err = self.interrupt(1000000, 0.3, "again")
        self.assertEqual(code, 5, err)
        self.assertEqual(out, "interrupted\necho: b'ok'\n")
        self.assertIn("tqusb: ending the device call first", err)
        self.assertNotIn("background", err)


@needs_sim
class LinkFailureTest(unittest.TestCase):
    # A failed request breaks the handle's link until it is connected
    # again, or until a service connects it again by itself (its device is
    # still there), so this runs in a child process (under the same
    # simulator).
    CHILD = """
import tqusb
dev = tqusb.open(1)
try:
    dev.read(0, 4)
except tqusb.DeviceError as e:
    print("read:", e)
    print("operation:", e.operation, "handle:", e.handle)
print("alive:", dev.is_alive())
print("vget:", len(dev.vget(1, 4)))
print("alive:", dev.is_alive())
print("other device:", tqusb.open(0).read(0x10000000, 4) is not None)
"""

    def test_failed_request_breaks_only_that_handle(self):
        r = subprocess.run([sys.executable, "-c", self.CHILD], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "read: read of 4 bytes at 0x00000000 on device 2 failed: "
                                   "the device refused the command, did not answer or is gone "
                                   "(after a broken link the library reports every later "
                                   "memory transfer of this handle as failed until the handle "
                                   "is connected again; a service connects it again by itself "
                                   "while the same device is there)")
        self.assertEqual(lines[1], "operation: read of 4 bytes at 0x00000000 handle: 2")
        self.assertEqual(lines[2], "alive: False")
        self.assertEqual(lines[3:], ["vget: 4", "alive: True", "other device: True"])


class TraceConfigurationTest(unittest.TestCase):
    """set_trace in a private stand-in for /tmp/DrvLog."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.saved = tqusb._TRACE_CONF
        self.addCleanup(setattr, tqusb, "_TRACE_CONF", self.saved)
        self.conf_dir = os.path.join(self.tmp.name, "DrvLog")
        tqusb._TRACE_CONF = os.path.join(self.conf_dir, "Debug.conf")
        self.victim = os.path.join(self.tmp.name, "victim")
        with open(self.victim, "w") as f:
            f.write("keep\n")

    def test_writes_the_configuration(self):
        tqusb.set_trace(True)
        with open(tqusb._TRACE_CONF) as f:
            self.assertEqual(f.read(), "DebugLevel 2\n")
        tqusb.set_trace(False)
        with open(tqusb._TRACE_CONF) as f:
            self.assertEqual(f.read(), "DebugLevel 0\n")

    def test_nothing_is_made_open_to_others_under_umask_000(self):
        saved = os.umask(0)
        try:
            logs = os.path.join(self.tmp.name, "var", "tq", "logs")
            tqusb.set_trace(True, directory=logs)
        finally:
            os.umask(saved)
        made = [self.conf_dir, os.path.join(self.tmp.name, "var"),
                os.path.join(self.tmp.name, "var", "tq"), logs]
        for path in made:
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o755, path)
        self.assertEqual(stat.S_IMODE(os.lstat(tqusb._TRACE_CONF).st_mode), 0o644)

    def test_a_planted_link_is_not_followed(self):
        os.mkdir(self.conf_dir)
        os.symlink(self.victim, tqusb._TRACE_CONF)
        with self.assertRaises(OSError):
            tqusb.set_trace(True)
        with open(self.victim) as f:
            self.assertEqual(f.read(), "keep\n")

    def test_a_linked_directory_is_refused(self):
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        os.mkdir(elsewhere)
        os.symlink(elsewhere, self.conf_dir)
        with self.assertRaises(OSError):
            tqusb.set_trace(True)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_a_fifo_does_not_block(self):
        os.mkdir(self.conf_dir)
        os.mkfifo(tqusb._TRACE_CONF)
        with self.assertRaises(OSError):
            tqusb.set_trace(True)


@needs_sim
class WaitTest(unittest.TestCase):
    """tqusb.wait(): the devices of the fixture are there from the start."""

    def test_devices_show_their_node_and_serial(self):
        found = tqusb.devices()
        self.assertEqual([(d.node, d.serial, d.usb_path) for d in found],
                         [("/dev/sg1", "TQ0000000002", "2-1"), ("/dev/sg4", "TQ0000000005", "5-1")])
        self.assertEqual(repr(found[1]), "<tqusb.Device handle=2 node=/dev/sg4 serial=TQ0000000005>")
        tqusb.devices()
        self.assertIsNone(found[0].node, "a stale Device names no node")

    def test_waits_for_what_the_selectors_name(self):
        cases = [
            (dict(), ["/dev/sg1", "/dev/sg4"]),
            (dict(devices="all", count=2), ["/dev/sg1", "/dev/sg4"]),
            (dict(devices=["serial:TQ0000000005"]), ["/dev/sg4"]),
            (dict(devices=["sg1", "usb:5-1"], timeout=5), ["/dev/sg1", "/dev/sg4"]),
        ]
        for kwargs, nodes in cases:
            with self.subTest(**kwargs):
                self.assertEqual([d.node for d in tqusb.wait(**kwargs)], nodes)

    def test_time_out_says_what_was_ready(self):
        start = time.monotonic()
        with self.assertRaisesRegex(tqusb.WaitTimeoutError, "1 of 2 devices ready") as e:
            tqusb.wait(["sg4", "serial:NONE"], timeout=0.3)
        self.assertEqual(e.exception.ready, [("/dev/sg4", "TQ0000000005")])
        self.assertLess(time.monotonic() - start, 5)
        # The foreign disk at sg2 is there, but never usable.
        with self.assertRaises(tqusb.WaitTimeoutError):
            tqusb.wait("sg2", timeout=0.2)

    def test_gone(self):
        self.assertEqual(tqusb.wait("sg9", gone=True, timeout=1), [])
        with self.assertRaisesRegex(tqusb.WaitTimeoutError, "/dev/sg1 to go timed out"):
            tqusb.wait("serial:TQ0000000002", gone=True, timeout=0.2)

    def test_bad_arguments(self):
        for kwargs, error in [(dict(count=0), tqusb.ArgumentError),
                              (dict(count=27), tqusb.ArgumentError),
                              (dict(devices=3), tqusb.ArgumentTypeError),
                              (dict(devices="sda"), tqusb.ArgumentError),
                              (dict(timeout=-1), tqusb.ArgumentError)]:
            with self.subTest(**kwargs):
                with self.assertRaises(error):
                    tqusb.wait(**kwargs)


class LibraryLoadingTest(unittest.TestCase):
    def run_python(self, code, library):
        env = dict(os.environ, TQUSB_LIBRARY=library)
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_missing_library_names_the_path_and_the_remedy(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-dir", "libtqusb.so.1")
        r = self.run_python(
            "import tqusb\n"
            "try:\n    tqusb.load_library()\n"
            "except tqusb.LibraryNotFoundError as e:\n    print(e)\n", missing)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(missing, r.stdout)
        self.assertIn("TQUSB_LIBRARY", r.stdout)

    def test_import_does_not_load_the_library(self):
        r = self.run_python("import tqusb; print(tqusb._lib)", "/nonexistent/libtqusb.so.1")
        self.assertEqual(r.stdout.strip(), "None", r.stderr)


if __name__ == "__main__":
    unittest.main()
