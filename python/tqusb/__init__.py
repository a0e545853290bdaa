# SPDX-License-Identifier: MIT
"""Python access to TQ-family devices through libtqusb (ctypes, no compiled part).

    import tqusb

    dev = tqusb.open()                  # enumerate, take the first device, connect
    dev.write(0x20000000, b"\\x01\\x02\\x03")
    data = dev.read(0x20000000, 3)      # bytes
    addr = dev.proc("sum")              # device address of a device function
    result = dev.call("sum", args)      # the argument buffer as the function left it
    dev.vset(0x42, b"settings")
    back = dev.vget(0x42, 8)
    dev.timeout = 5                     # transfer time-out in seconds

The library is found, in this order: the path given to load_library(); the
environment variable TQUSB_LIBRARY (a path to libtqusb.so.1); the library
installed next to this module by `cmake --install`; the dynamic loader's
search path (LD_LIBRARY_PATH, ld.so.cache) for "libtqusb.so.1".

Threads: the library takes no lock of its own, and calls on one device must
not overlap, nor may an enumeration overlap any call. This module therefore
serialises every call into the library within the process. Use several
processes to work on several devices in parallel; across processes the
library itself serialises device services (proc, call, vget, vset) per
device. Memory access (read, write) is not serialised across processes.

Every failure raises an exception derived from tqusb.Error whose message
says what failed and what to look at; a bad argument raises ArgumentError
(also a ValueError) or ArgumentTypeError (also a TypeError) before anything
reaches the device. The library reports only success or failure; its trace
(see set_trace) tells why.

Ctrl-C: the library blocks in the driver and in its waits, so every call
into it runs in a thread of this module that takes no signals, and the
calling thread waits for it. Ctrl-C during a device call is acted on at
once: the call is given 5 s to end (so that a device service gives its lock
back), then KeyboardInterrupt is raised in the caller; a second Ctrl-C
raises it at once. A call that has not ended by then goes on in the
background, and the next call waits for it. A process that exits while such
a call still runs ends as by Ctrl-C (status 130 in the shell) without
unloading the library, which would cut into the running call; the next
service of the device recovers (docs/concurrency.md).
"""

import atexit
import builtins
import collections
import ctypes
import os
import select
import signal
import stat as _stat
import sys
import threading
import time

__all__ = [
    "Error",
    "ArgumentError",
    "ArgumentTypeError",
    "LibraryNotFoundError",
    "NoDeviceError",
    "WaitTimeoutError",
    "StaleHandleError",
    "DeviceError",
    "ConnectError",
    "ProcNotFoundError",
    "Device",
    "MAX_DEVICES",
    "MAX_SERVICE_LENGTH",
    "load_library",
    "devices",
    "first_device",
    "open",
    "wait",
    "set_trace",
]

__version__ = "1.0.0"

#: Number of device slots; handles run from 1 to MAX_DEVICES.
MAX_DEVICES = 26
#: Largest buffer of one service transfer (call, vget, vset, proc name + 1).
MAX_SERVICE_LENGTH = 0x10000
#: Largest transfer time-out in seconds: the library computes the request's
#: time-out in milliseconds in 32-bit arithmetic, so more would wrap (4294968 s
#: would wait 704 ms).
MAX_TIMEOUT = 4294967

_SONAME = "libtqusb.so.1"
_TRACE_CONF = "/tmp/DrvLog/Debug.conf"


class Error(Exception):
    """Base class of every error raised by this module."""


class ArgumentError(Error, ValueError):
    """An argument is out of range or malformed; nothing reached the device."""


class ArgumentTypeError(ArgumentError, TypeError):
    """An argument is of the wrong type; nothing reached the device."""


class LibraryNotFoundError(Error, OSError):
    """libtqusb.so.1 could not be loaded."""


class NoDeviceError(Error):
    """No supported device was found."""


class WaitTimeoutError(NoDeviceError):
    """wait() timed out; `ready` holds what was ready (as (node, serial) pairs)."""

    def __init__(self, message, ready=()):
        NoDeviceError.__init__(self, message)
        self.ready = list(ready)


class StaleHandleError(Error):
    """A Device from an earlier enumeration was used after a new one."""


class DeviceError(Error):
    """An operation on a device failed."""

    def __init__(self, message, handle=None, operation=None):
        super().__init__(message)
        self.handle = handle
        self.operation = operation


class ConnectError(DeviceError):
    """The device did not answer as a supported device when connecting."""


class ProcNotFoundError(DeviceError):
    """The device has no function of that name (or the lookup failed)."""


# ---------------------------------------------------------------- library

_ENUM_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int)

_PROTOTYPES = {
    "TqUSB_EnumAvailableDevice": (ctypes.c_int, [ctypes.c_void_p, _ENUM_CALLBACK]),
    "TqUSB_GetFirstAvailableDevice": (ctypes.c_int, []),
    "TqUSB_ConnectToDevice": (ctypes.c_ubyte, [ctypes.c_int]),
    "TqUSB_ConnectIsAvailable": (ctypes.c_int, [ctypes.c_int]),
    "TqUSB_VenderCmd_GetData": (
        ctypes.c_int, [ctypes.c_int, ctypes.c_ubyte, ctypes.c_void_p, ctypes.c_uint]),
    "TqUSB_VenderCmd_SetData": (
        ctypes.c_int, [ctypes.c_int, ctypes.c_ubyte, ctypes.c_void_p, ctypes.c_uint]),
    "TqUSB_MemoryWrite": (
        ctypes.c_int, [ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p]),
    "TqUSB_MemoryRead": (
        ctypes.c_int, [ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p]),
    "TqUSB_GetProcAddress": (ctypes.c_uint, [ctypes.c_int, ctypes.c_char_p]),
    "TqUSB_Call": (
        ctypes.c_int, [ctypes.c_int, ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint]),
    "TqUSB_Cfg_DeviceTimeOutGet": (ctypes.c_int, [ctypes.c_int]),
    "TqUSB_Cfg_DeviceTimeOutSet": (ctypes.c_int, [ctypes.c_int, ctypes.c_uint]),
}

# One lock for every call into the library (see the module's text).
_lock = threading.RLock()
_lib = None
# Grows with every enumeration; a Device remembers the one that made it.
_generation = 0
# How long a device call is given to end after Ctrl-C, as the tool does.
_GRACE_SECONDS = 5


class _Job:
    __slots__ = ("func", "args", "result", "error", "done")

    def __init__(self, func, args):
        self.func = func
        self.args = args
        self.result = None
        self.error = None
        self.done = threading.Event()


class _Caller:
    """Runs the calls into the library, one at a time and in order, in a
    thread that blocks every signal. A signal that interrupted the library
    inside SG_IO would make the kernel send the request again (SA_RESTART)
    or fail it (EINTR); here it reaches the waiting thread instead, where
    Python acts on it."""

    def __init__(self):
        self._reset()

    def _reset(self):
        self._cond = threading.Condition(threading.Lock())
        self._jobs = collections.deque()
        self._current = None
        self._thread = None
        self._abandoned = False  # Ctrl-C left a call running

    def _started(self):
        if self._thread is not None:
            return True
        thread = threading.Thread(target=self._serve, name="tqusb-calls", daemon=True)
        # Blocked before the start, so that no signal reaches the thread
        # before it runs; it inherits the mask.
        saved = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        try:
            thread.start()
        except RuntimeError:
            return False
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, saved)
        self._thread = thread
        return True

    def _serve(self):
        while True:
            with self._cond:
                while not self._jobs:
                    self._cond.wait()
                job = self._current = self._jobs.popleft()
            try:
                job.result = job.func(*job.args)
            except BaseException as e:  # handed to the caller
                job.error = e
            with self._cond:
                self._current = None
                self._cond.notify_all()
            job.done.set()

    def busy(self):
        with self._cond:
            return self._current is not None or bool(self._jobs)

    def run(self, func, *args):
        """func(*args) in the thread; returns its result or raises its error."""
        with self._cond:
            started = self._started()
            if started:
                job = _Job(func, args)
                self._jobs.append(job)
                self._cond.notify_all()
        if not started:
            return func(*args)
        self._wait(job)
        if job.error is not None:
            raise job.error
        return job.result

    def _wait(self, job):
        try:
            job.done.wait()
        except KeyboardInterrupt:
            with self._cond:
                if job in self._jobs:  # not begun: nothing to end
                    self._jobs.remove(job)
                    raise
            if job.done.is_set():
                raise
            sys.stderr.write("\ntqusb: ending the device call first (at most %d s; press "
                             "Ctrl-C again to stop at once)\n" % _GRACE_SECONDS)
            sys.stderr.flush()
            try:
                job.done.wait(_GRACE_SECONDS)
            except KeyboardInterrupt:
                pass
            if not job.done.is_set():
                self._abandoned = True
                sys.stderr.write("tqusb: the device call goes on in the background; the next "
                                 "call waits for it\n")
                sys.stderr.flush()
            raise

    def at_exit(self):
        """At the interpreter's exit: a call that still runs must not meet
        the library's unload. One that Ctrl-C gave up on ends the process as
        by Ctrl-C; any other is waited for (Ctrl-C: the same)."""
        if not self.busy():
            return
        if not self._abandoned:
            try:
                with self._cond:
                    while self._current is not None or self._jobs:
                        self._cond.wait()
                return
            except KeyboardInterrupt:
                pass
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError, AttributeError):
                pass
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
        os.kill(os.getpid(), signal.SIGINT)
        os._exit(130)


_calls = _Caller()
atexit.register(_calls.at_exit)
if hasattr(os, "register_at_fork"):
    # The child has no such thread, and the parent's may have held its lock.
    os.register_at_fork(after_in_child=_calls._reset)


def _installed_library():
    """The library of this interpreter's word size that `cmake --install` put
    beside this module, or None."""
    import importlib

    bits = ctypes.sizeof(ctypes.c_void_p) * 8
    try:
        # _install64.py, _install32.py: written at install time
        install = importlib.import_module("%s._install%d" % (__name__, bits))
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, install.LIBRARY_DIR, _SONAME))


def load_library(path=None):
    """Loads libtqusb and returns the ctypes handle; later calls return the same.

    path: a file to load instead of searching (see the module's text).
    """
    global _lib
    with _lock:
        if _lib is not None and path is None:
            return _lib
        candidates = []
        if path is not None:
            candidates.append(("the given path", path))
        else:
            env = os.environ.get("TQUSB_LIBRARY")
            if env:
                candidates.append(("TQUSB_LIBRARY", env))
            else:
                installed = _installed_library()
                if installed is not None and os.path.exists(installed):
                    candidates.append(("the installed library", installed))
                candidates.append(("the loader's search path", _SONAME))
        tried = []
        for origin, name in candidates:
            try:
                lib = ctypes.CDLL(name)
            except OSError as e:
                tried.append("%s (%s): %s" % (name, origin, e))
                continue
            try:
                for fname, (restype, argtypes) in _PROTOTYPES.items():
                    func = getattr(lib, fname)
                    func.restype = restype
                    func.argtypes = argtypes
            except AttributeError as e:
                tried.append("%s (%s): not the tqusb library: %s" % (name, origin, e))
                continue
            _lib = lib
            return lib
        raise LibraryNotFoundError(
            "cannot load %s; tried %s. Set TQUSB_LIBRARY to the library's path "
            "or add its directory to LD_LIBRARY_PATH." % (_SONAME, "; ".join(tried)))


# ---------------------------------------------------------------- checks

def _check_int(name, value):
    if not isinstance(value, int) or isinstance(value, bool):
        raise ArgumentTypeError("%s must be an int, not %s" % (name, type(value).__name__))


def _check_u32(name, value):
    _check_int(name, value)
    if not 0 <= value <= 0xFFFFFFFF:
        # Decimal: "0x-1" would read as a number of its own.
        raise ArgumentError("%s %d is outside 0 .. 0xFFFFFFFF" % (name, value))


def _check_span(address, length):
    _check_u32("address", address)
    _check_u32("length", length)
    if address + length > 0x100000000:
        raise ArgumentError(
            "0x%x bytes at 0x%08x run past the end of the device's address space "
            "(0xFFFFFFFF)" % (length, address))


def _check_service_length(what, length):
    if length > MAX_SERVICE_LENGTH:
        raise ArgumentError("%s of %d bytes is longer than the %d bytes one device "
                            "transfer can carry" % (what, length, MAX_SERVICE_LENGTH))


def _bytes(name, data):
    """The bytes of a bytes-like argument."""
    if isinstance(data, str):
        raise ArgumentTypeError("%s must be bytes-like, not str (encode it first)" % name)
    try:
        return bytes(memoryview(data))
    except TypeError:
        raise ArgumentTypeError("%s must be bytes-like, not %s"
                                % (name, type(data).__name__)) from None


def _buffer(data, length=None):
    """A ctypes byte array holding data (bytes), padded with zeros to length."""
    n = len(data) if length is None else max(len(data), length)
    buf = (ctypes.c_ubyte * n)()
    ctypes.memmove(buf, data, len(data))
    return buf


_SERVICE_HINT = ("the device service could not be opened or the device stopped "
                 "answering; another process may hold the device for a long time, "
                 "the device may be gone, or the function failed on the device. "
                 "The trace (tqusb.set_trace) shows which")
_LINK_HINT = ("the device refused the command, did not answer or is gone (after a "
              "broken link the library reports every later memory transfer of this handle "
              "as failed until the handle is connected again; a service connects it again "
              "by itself while the same device is there)")


# ---------------------------------------------------------------- devices

class Device:
    """One supported device, by the handle an enumeration gave it.

    Get Device objects from devices(), first_device() or open(); a Device
    stays valid until the next enumeration in this process.
    """

    def __init__(self, handle, generation=None):
        _check_int("handle", handle)
        if not 1 <= handle <= MAX_DEVICES:
            raise ArgumentError("handle %d is outside 1 .. %d" % (handle, MAX_DEVICES))
        self.handle = handle
        # The enumeration this handle belongs to (by default the latest).
        self._generation = _generation if generation is None else generation

    def __repr__(self):
        node = self.node
        if node is None:
            return "<tqusb.Device handle=%d>" % self.handle
        serial = self.serial
        return "<tqusb.Device handle=%d node=%s%s>" % (
            self.handle, node, "" if serial is None else " serial=%s" % serial)

    @property
    def sg_index(self):
        """The N of this device's /dev/sgN, from the library's handle table; None
        when the handle holds no slot (a stale Device)."""
        if self._generation != _generation:
            return None
        lib = load_library()
        base = ctypes.addressof(ctypes.c_int.in_dll(lib, "DeviceHandleList"))
        # One slot: int nHandle, int nSgIndex, then the device object; the
        # slot's size is part of the library's ABI (abi/).
        slot = base + _HANDLE_SLOT_SIZE * (self.handle - 1)
        if ctypes.c_int.from_address(slot).value != self.handle:
            return None
        return ctypes.c_int.from_address(slot + 4).value

    @property
    def node(self):
        """The device's node, "/dev/sgN" (None for a stale Device)."""
        index = self.sg_index
        return None if index is None else "/dev/sg%d" % index

    @property
    def serial(self):
        """The USB serial number of the device, as sysfs shows it (None without one)."""
        index = self.sg_index
        return None if index is None else _usb_attribute(index, "serial")

    @property
    def usb_path(self):
        """The USB path of the device ("1-4.2"), as sysfs names it (None off USB)."""
        index = self.sg_index
        if index is None:
            return None
        usb = _usb_dir(index)
        return None if usb is None else os.path.basename(usb)

    def __eq__(self, other):
        return (isinstance(other, Device) and other.handle == self.handle
                and other._generation == self._generation)

    def __hash__(self):
        return hash((self.handle, self._generation))

    def _lib(self):
        lib = load_library()
        if self._generation != _generation:
            raise StaleHandleError(
                "handle %d comes from an earlier enumeration; handles are given "
                "anew by every enumeration, so enumerate again (tqusb.devices())"
                % self.handle)
        return lib

    def _fail(self, cls, operation, text):
        raise cls("%s on device %d failed: %s" % (operation, self.handle, text),
                  handle=self.handle, operation=operation)

    # -- connection

    def connect(self):
        """Opens the device's node and checks that it answers as a supported device."""
        with _lock:
            if not _calls.run(self._lib().TqUSB_ConnectToDevice, self.handle):
                self._fail(ConnectError, "connect",
                           "the node could not be opened (permission? see the udev "
                           "rule 70-tqusb.rules, package tqusb-udev) or did not "
                           "answer the tag query")
        return self

    def is_alive(self):
        """True when the connected device answers the tag query."""
        with _lock:
            return bool(_calls.run(self._lib().TqUSB_ConnectIsAvailable, self.handle))

    @property
    def timeout(self):
        """Transfer time-out of this device in seconds (15 unless changed).

        0 to MAX_TIMEOUT (4294967) seconds; 0 leaves the time-out to the
        driver, which takes the SCSI device's own (its sysfs timeout
        attribute, 30 s for a USB mass-storage device)."""
        with _lock:
            return _calls.run(self._lib().TqUSB_Cfg_DeviceTimeOutGet, self.handle)

    @timeout.setter
    def timeout(self, seconds):
        if isinstance(seconds, float) and seconds.is_integer():
            seconds = int(seconds)
        _check_int("timeout", seconds)
        if not 0 <= seconds <= MAX_TIMEOUT:
            raise ArgumentError(
                "timeout %d s is outside 0 .. %d s: the library counts the request's time-out "
                "in milliseconds in 32 bits, so a longer one would wrap to a short one"
                % (seconds, MAX_TIMEOUT))
        with _lock:
            _calls.run(self._lib().TqUSB_Cfg_DeviceTimeOutSet, self.handle, seconds)

    # -- memory (no service: not serialised with other processes)

    def read(self, address, length):
        """Reads length bytes of device memory at address; returns bytes."""
        _check_span(address, length)
        buf = (ctypes.c_ubyte * length)()
        with _lock:
            if not _calls.run(self._lib().TqUSB_MemoryRead, self.handle, address, length, buf):
                self._fail(DeviceError, "read of %d bytes at 0x%08x" % (length, address),
                           _LINK_HINT)
        return bytes(buf)

    def write(self, address, data):
        """Writes the bytes-like data to device memory at address."""
        _check_u32("address", address)
        data = _bytes("data", data)
        _check_span(address, len(data))
        buf = _buffer(data)
        with _lock:
            if not _calls.run(self._lib().TqUSB_MemoryWrite, self.handle, address, len(buf),
                              buf):
                self._fail(DeviceError, "write of %d bytes at 0x%08x" % (len(buf), address),
                           _LINK_HINT)

    # -- device functions (services)

    @staticmethod
    def _name_bytes(name):
        """A function name as the device compares it: bytes as given, a str
        as UTF-8 (the bytes tqusb sends for the same name typed in a UTF-8
        terminal; names that came from bytes through surrogateescape get
        their bytes back)."""
        if isinstance(name, str):
            try:
                return name.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError as e:
                raise ArgumentError("function name %r cannot be sent: %s" % (name, e)) from None
        if isinstance(name, (bytes, bytearray, memoryview)):
            return bytes(name)
        raise ArgumentTypeError("a function name is a str or bytes, not %s"
                                % type(name).__name__)

    def proc(self, name):
        """Device address of the device function called name (str or bytes)."""
        raw = self._name_bytes(name)
        if not raw:
            raise ArgumentError("a function name cannot be empty")
        if b"\0" in raw:
            raise ArgumentError("a function name cannot contain a zero byte")
        _check_service_length("a function name", len(raw) + 1)
        with _lock:
            address = _calls.run(self._lib().TqUSB_GetProcAddress, self.handle, raw)
        if address == 0:
            self._fail(ProcNotFoundError,
                       "lookup of '%s'" % raw.decode("utf-8", "backslashreplace"),
                       "the device knows no function of that name, or " + _SERVICE_HINT)
        return address

    def call(self, function, args=b"", length=None):
        """Calls a device function; returns the argument buffer as it came back.

        function: a name (looked up with proc()) or a device address.
        args: the argument bytes. length: size of the buffer when the
        function returns more than it takes (args is padded with zeros).
        """
        data = _bytes("args", args)
        if length is not None:
            _check_u32("length", length)
        # Checked before the buffer is made: length may be anything up to 4 GiB.
        _check_service_length("an argument buffer", max(len(data), length or 0))
        if isinstance(function, (str, bytes, bytearray, memoryview)):
            address = self.proc(function)
        else:
            _check_u32("function address", function)
            address = function
        buf = _buffer(data, length)
        with _lock:
            if not _calls.run(self._lib().TqUSB_Call, self.handle, address, buf, len(buf)):
                self._fail(DeviceError, "call of the function at 0x%08x" % address,
                           _SERVICE_HINT)
        return bytes(buf)

    # -- vendor data (services)

    def vget(self, code, length):
        """Gets length bytes of vendor data for the one-byte command code."""
        self._check_code(code)
        _check_u32("length", length)
        _check_service_length("a vendor get", length)
        buf = (ctypes.c_ubyte * length)()
        with _lock:
            if not _calls.run(self._lib().TqUSB_VenderCmd_GetData, self.handle, code, buf,
                              length):
                self._fail(DeviceError, "vendor get of code 0x%02x" % code, _SERVICE_HINT)
        return bytes(buf)

    def vset(self, code, data):
        """Sets vendor data for the one-byte command code."""
        self._check_code(code)
        data = _bytes("data", data)
        _check_service_length("a vendor set", len(data))
        buf = _buffer(data)
        with _lock:
            if not _calls.run(self._lib().TqUSB_VenderCmd_SetData, self.handle, code, buf,
                              len(buf)):
                self._fail(DeviceError, "vendor set of code 0x%02x" % code, _SERVICE_HINT)

    @staticmethod
    def _check_code(code):
        _check_int("a vendor command code", code)
        if not 0 <= code <= 0xFF:
            raise ArgumentError("a vendor command code is an int from 0 to 0xFF, not %d" % code)


# ---------------------------------------------------------------- enumeration

def devices():
    """Enumerates the supported devices; returns a list of Device, in /dev/sgN order.

    Handles are given anew: Device objects of an earlier enumeration become
    stale. The trace configuration is read anew as well.
    """
    global _generation
    found = []

    def on_device(_context, handle):
        found.append(handle)

    callback = _ENUM_CALLBACK(on_device)
    with _lock:
        lib = load_library()
        _generation += 1
        _calls.run(lib.TqUSB_EnumAvailableDevice, None, callback)
        return [Device(h, _generation) for h in found]


def first_device():
    """The first supported device (lowest /dev/sgN), not yet connected.

    Raises NoDeviceError when there is none. Only this device gets a handle.
    """
    global _generation
    with _lock:
        lib = load_library()
        _generation += 1
        handle = _calls.run(lib.TqUSB_GetFirstAvailableDevice)
        if handle == 0:
            raise NoDeviceError(_NO_DEVICE)
        return Device(handle, _generation)


# ---------------------------------------------------------------- waiting

# The size of one slot of DeviceHandleList: two ints and a TqUSB object.
_HANDLE_SLOT_SIZE = 72 if ctypes.sizeof(ctypes.c_void_p) == 8 else 60
_RETRY_S = 0.15


def _usb_dir(index):
    try:
        d = os.path.realpath("/sys/class/scsi_generic/sg%d/device" % index)
    except OSError:
        return None
    while d not in ("/", "/sys", ""):
        if os.path.exists(os.path.join(d, "idVendor")):
            return d
        d = os.path.dirname(d)
    return None


def _usb_attribute(index, name):
    d = _usb_dir(index)
    if d is None:
        return None
    try:
        with builtins.open(os.path.join(d, name)) as f:
            return f.read().strip() or None
    except OSError:
        return None


def _sg_indexes():
    try:
        names = os.listdir("/sys/class/scsi_generic")
    except OSError:
        return []
    out = []
    for n in names:
        if n.startswith("sg") and n[2:].isdigit():
            out.append(int(n[2:]))
    return sorted(out)


def _udev_done(index):
    """Where udev runs, whether it has finished with the node (its database entry)."""
    if not os.path.exists("/run/udev/control"):
        return True
    return os.path.exists("/run/udev/data/c21:%d" % index)


def _selector_matches(selector, index):
    """Whether a selector of the tool's -d (without handles) names node sgN."""
    if selector in (None, "all"):
        return True
    if selector.startswith("serial:"):
        return _usb_attribute(index, "serial") == selector[7:]
    if selector.startswith("usb:"):
        d = _usb_dir(index)
        return d is not None and os.path.basename(d) == selector[4:]
    if selector.startswith("/dev/sg") or selector.startswith("sg"):
        return selector.rsplit("/", 1)[-1] == "sg%d" % index
    if selector.startswith("/"):
        try:
            return os.path.basename(os.readlink(selector)) == "sg%d" % index
        except OSError:
            return False
    raise ArgumentError("device %r: give all, sgN, serial:SERIAL, usb:PATH or a link such as "
                        "/dev/tqusb/by-serial/SERIAL" % (selector,))


class _Watch(object):
    """inotify on /dev and udev's database, through libc; None-safe."""

    def __init__(self):
        self.fd = -1
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
            # IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
            for path in (b"/dev", b"/run/udev", b"/run/udev/data"):
                libc.inotify_add_watch(self.fd, path, 0x4 | 0x40 | 0x80 | 0x100 | 0x200)
            self._libc = libc
        except (OSError, AttributeError):
            self.fd = -1

    def sleep(self, seconds):
        if self.fd < 0:
            time.sleep(min(seconds, 0.5))
            return
        r, _, _ = select.select([self.fd], [], [], max(seconds, 0))
        if r:
            try:
                while os.read(self.fd, 4096):
                    pass
            except OSError:
                pass
            self._libc.inotify_add_watch(self.fd, b"/run/udev/data", 0x100 | 0x80 | 0x200)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _enumerate():
    return devices()


def wait(devices=None, count=None, timeout=60, gone=False):  # noqa: F811 - as -d reads
    """Waits until devices are there and usable, as `tqusb wait` does.

    devices: None or "all" (any supported device), one selector or a list of
    them, as -d takes them: "sgN", "serial:SERIAL", "usb:PATH", or a link
    such as "/dev/tqusb/by-serial/SERIAL". count: how many (default: one per
    named selector, one for "all"). Usable: the node exists, udev has
    finished with it where udev runs (/run/udev/data/c21:N), and it answers
    the tag query (the library's enumeration); a node that cannot be opened
    yet is asked again until the time-out. Returns the Device objects of a
    fresh enumeration that are ready, in sg order. With gone=True, waits
    until none of the devices named is there and returns [].

    Raises WaitTimeoutError after `timeout` seconds, with what was ready.
    Sleeps on inotify events; only while a node is there that is not usable
    yet for a reason no event announces is it asked again, every 150 ms.
    """
    if devices is None or isinstance(devices, str):
        devices = [devices]
    if not isinstance(devices, (list, tuple)):
        raise ArgumentTypeError("devices is a selector (str) or a list of them, not %s"
                                % type(devices).__name__)
    devices = list(devices)
    for d in devices:
        if d is not None and not isinstance(d, str):
            raise ArgumentTypeError("a device selector is a str such as 'sg3' or 'serial:X', "
                                    "not %s" % type(d).__name__)
        _selector_matches(d, 0)  # checks its form
    named = len([d for d in devices if d not in (None, "all")])
    want = count if count is not None else max(named, 1)
    _check_int("count", want)
    if not 1 <= want <= MAX_DEVICES:
        raise ArgumentError("count %d is outside 1 .. %d" % (want, MAX_DEVICES))
    if not isinstance(timeout, (int, float)) or timeout < 0:
        raise ArgumentError("timeout is a number of seconds, 0 or more")
    deadline = time.monotonic() + timeout
    watch = _Watch()
    try:
        while True:
            present = [i for i in _sg_indexes() if os.path.exists("/dev/sg%d" % i)]
            if gone:
                still = [i for i in present if any(_selector_matches(d, i) for d in devices)]
                if any(d in (None, "all") for d in devices):
                    listed = set(d.sg_index for d in _enumerate())
                    still = [i for i in still if i in listed]
                if not still:
                    return []
                ready, pending = [(("/dev/sg%d" % i), None) for i in still], True
            else:
                found = _enumerate()
                usable = [d for d in found
                          if _udev_done(d.sg_index)
                          and any(_selector_matches(s, d.sg_index) for s in devices)]
                if len(usable) >= want:
                    return usable
                ready = [(d.node, d.serial) for d in usable]
                listed = set(d.sg_index for d in found)
                # Nodes there that the enumeration could not ask (permission,
                # udev not done): asked again soon.
                pending = any(i not in listed and not os.access("/dev/sg%d" % i, os.R_OK | os.W_OK)
                              for i in present)
            left = deadline - time.monotonic()
            if left <= 0:
                if gone:
                    raise WaitTimeoutError("wait for %s to go timed out after %g s: still there"
                                           % (", ".join(n for n, _ in ready), timeout), ready)
                raise WaitTimeoutError("wait timed out after %g s: %d of %d device%s ready"
                                       % (timeout, len(ready), want, "" if want == 1 else "s"),
                                       ready)
            watch.sleep(min(left, _RETRY_S) if pending else left)
    finally:
        watch.close()


_NO_DEVICE = ("no supported device found: none attached, or no permission to open "
              "/dev/sgN read-write (see the udev rule 70-tqusb.rules, package tqusb-udev, "
              "or run under "
              "tqusb-sim to use simulated devices)")


def open(index=0):  # noqa: A001 - tqusb.open() reads naturally
    """Enumerates, connects the index-th supported device and returns it."""
    _check_int("index", index)
    found = devices()
    if not found:
        raise NoDeviceError(_NO_DEVICE)
    if not 0 <= index < len(found):
        raise NoDeviceError("device index %d asked for, but only %d supported device%s "
                            "found" % (index, len(found), "" if len(found) == 1 else "s"))
    return found[index].connect()


def _make_dirs(path):
    """os.makedirs(path, exist_ok=True), but every directory it makes gets
    mode 0755 (less what the umask takes away). os.makedirs makes missing
    parents 0777 less the umask, and /tmp/DrvLog is one of them: under
    umask 000 a directory that every user can fill."""
    head, tail = os.path.split(path)
    if not tail:
        head, tail = os.path.split(head)
    if head and tail and not os.path.exists(head):
        _make_dirs(head)
    try:
        os.mkdir(path, 0o755)
    except FileExistsError:
        if not os.path.isdir(path):
            raise


def set_trace(on=True, directory=None):
    """Writes the trace configuration /tmp/DrvLog/Debug.conf.

    It takes effect at the next enumeration (devices() or open()). The trace
    goes to DIRECTORY/ZOLT.txt, by default /tmp/DrvLog/ZOLT.txt; the library
    does not create that directory, so this function does.
    """
    if directory is not None and not isinstance(directory, str):
        raise ArgumentTypeError("the trace directory is a str, not %s" % type(directory).__name__)
    if directory is not None and (not directory or any(c.isspace() for c in directory)):
        raise ArgumentError("the trace directory must be a non-empty path without blanks")
    if directory is not None and len(directory) > 246:
        raise ArgumentError("the trace directory may have at most 246 characters")
    conf_dir = os.path.dirname(_TRACE_CONF)
    _make_dirs(conf_dir)
    # /tmp is everybody's: neither the directory nor the file may be a link
    # or a non-regular file that another user planted there.
    st = os.lstat(conf_dir)
    if _stat.S_ISLNK(st.st_mode) or not _stat.S_ISDIR(st.st_mode):
        raise OSError("%s is not a directory of its own (a symbolic link?); remove it" % conf_dir)
    if st.st_uid not in (0, os.geteuid()):
        raise PermissionError("%s belongs to another user (uid %d); remove it" % (conf_dir, st.st_uid))
    if directory is not None:
        _make_dirs(directory)
    lines = ["DebugLevel %d" % (2 if on else 0)]
    if directory is not None:
        lines.append("SavePath %s" % directory)
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(_TRACE_CONF, flags, 0o644)
    except OSError as e:
        raise OSError(e.errno, "%s: %s (a symbolic link?)" % (_TRACE_CONF, e.strerror)) from None
    try:
        if not _stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError("%s is not a regular file; remove it" % _TRACE_CONF)
        os.ftruncate(fd, 0)
        os.write(fd, ("\n".join(lines) + "\n").encode())
    finally:
        os.close(fd)

