// SPDX-License-Identifier: MIT
// Finding, choosing and opening a device, and telling its failures apart.
#include "tool.h"

namespace tqcli {

void CollectHandle(void* context, int handle) {
    static_cast<std::vector<int>*>(context)->push_back(handle);
}

namespace {

bool g_tell_slow = false;

// Says on standard error when a node keeps the enumeration waiting for its
// answer to the tag query: the library waits up to 20 s for each node,
// silently.
class SlowNotice {
  public:
    SlowNotice() {
        if (g_tell_slow) thread_ = std::thread(&SlowNotice::Watch, this);
    }
    ~SlowNotice() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    SlowNotice(const SlowNotice&) = delete;
    SlowNotice& operator=(const SlowNotice&) = delete;

  private:
    static constexpr unsigned kSlowMs = 2000;

    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned told = 0;
        while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
            unsigned number = 0, waited = 0;
            int sg = -1;
            if (!WireInFlight(&number, &sg, &waited) || waited < kSlowMs || number == told) {
                continue;
            }
            told = number;
            std::fprintf(stderr,
                         "tqusb: waiting for %s to answer the tag query (%u s so far; the "
                         "enumeration waits up to 20 s for each node)\n",
                         sg >= 0 ? NodePath(sg).c_str() : "a node", waited / 1000);
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace

void TellSlowEnumeration(bool on) {
    g_tell_slow = on;
}

std::vector<int> Enumerate() {
    std::vector<int> handles;
    WireForgetTagQueries();
    {
        SlowNotice notice;
        TqUSB_EnumAvailableDevice(&handles, CollectHandle);
    }
    std::sort(handles.begin(), handles.end());
    return handles;
}

bool LibraryTagAnswer(int sg_index, TagAnswer* answer) {
    WireRequest r;
    uint8_t tag[4];
    if (!WireTagQuery(sg_index, &r, tag)) return false;
    *answer = TagAnswer();
    answer->error = r.result < 0 ? r.error : 0;
    answer->status = r.status;
    answer->host_status = r.host_status;
    answer->driver_status = r.driver_status;
    answer->resid = r.resid;
    std::memcpy(answer->tag, tag, sizeof answer->tag);
    answer->sense_length = std::min(r.sense_length, sizeof answer->sense);
    std::memcpy(answer->sense, r.sense, answer->sense_length);
    return true;
}

// What the tool can tell of a node, from what the library's enumeration
// just saw of it where it asked; a node the library did not ask is
// probed anew (with a time-out of its own) when `may_send`.
Probe ExplainNode(int sg_index, bool may_send) {
    TagAnswer answer;
    bool known = LibraryTagAnswer(sg_index, &answer);
    return ProbeNode(sg_index, known ? &answer : nullptr, may_send);
}

NodeMap MapNodes(int want) {
    NodeMap m;
    m.indexes = ListSgIndexes(&m.listed);
    for (int index : m.indexes) {
        if (want >= 0 && static_cast<int>(m.supported.size()) >= want) break;
        m.probes.push_back(ExplainNode(index, true));
        if (m.probes.back().verdict == ProbeVerdict::kSupported) m.supported.push_back(index);
    }
    return m;
}

std::string PermissionAdvice(const std::string& node) {
    // The udev rule first: membership in the node's usual group ("disk")
    // opens every disk of the machine, not just this device.
    const std::string rule = TQUSB_UDEV_RULE;
    const std::string join =
        "add your user to group plugdev ('sudo usermod -aG plugdev $USER') "
        "and log in again";
    std::string group = NodeGroup(node);
    if (group == "plugdev") return "the node is for group plugdev: " + join;
    std::string advice = "the node belongs to group " + (group.empty() ? "root" : group) +
                         ", so the udev rule " + rule + " has not given it to plugdev; ";
    bool udev_reads_it = rule.rfind("/usr/lib/udev/", 0) == 0 || rule.rfind("/lib/udev/", 0) == 0;
    if (!udev_reads_it) advice += "copy the rule to /etc/udev/rules.d/, ";
    return advice +
           "run 'sudo udevadm control --reload && sudo udevadm trigger "
           "--subsystem-match=scsi_generic', and " +
           join;
}

// What to do about a node another process holds with O_EXCL.
std::string BusyAdvice(const std::string& node) {
    return "'lsof " + node + "' shows which; try again when it is closed";
}

[[noreturn]] void NodeBusy(const std::string& node) {
    Fail(kExitBusy, node + " is held exclusively by another process (O_EXCL); " + BusyAdvice(node));
}

// No supported device: say why as precisely as the nodes allow.
[[noreturn]] void NoDevice(const NodeMap& m) {
    if (!m.listed || m.indexes.empty()) {
        Fail(kExitNoDevice,
             "no supported device found: no SCSI generic nodes in /sys/class/scsi_generic; attach "
             "the device, and check that the sg driver is loaded ('modprobe sg')");
    }
    for (const Probe& p : m.probes) {
        if (p.verdict == ProbeVerdict::kPermission) {
            Fail(kExitPermission, "permission denied on " + NodePath(p.sg_index) + "; " +
                                      PermissionAdvice(NodePath(p.sg_index)));
        }
    }
    // A node held exclusively may be the device: it could not be asked.
    for (const Probe& p : m.probes) {
        if (p.verdict == ProbeVerdict::kBusy) {
            Fail(kExitBusy, "no supported device found; " + NodePath(p.sg_index) +
                                " could not be probed: it is held exclusively by another "
                                "process (O_EXCL); " +
                                BusyAdvice(NodePath(p.sg_index)));
        }
    }
    Fail(kExitNoDevice, "no supported device found among " + std::to_string(m.indexes.size()) +
                            " SCSI generic node" + (m.indexes.size() == 1 ? "" : "s") +
                            "; check that the device is attached, and see 'tqusb list -v'");
}

// The sg index behind a handle of the last enumeration, from the library's
// own table; -1 when the handle holds no slot.
int SgOfHandle(int handle) {
    if (handle < 1 || handle > MAX_DEVICES || DeviceHandleList[handle - 1].nHandle != handle) {
        return -1;
    }
    return DeviceHandleList[handle - 1].nSgIndex;
}

[[noreturn]] void PermissionDenied(const std::string& node) {
    Fail(kExitPermission, "permission denied on " + node + "; " + PermissionAdvice(node));
}

namespace {

// -d HANDLE, or the first device.
Device PickByHandle(const DeviceSpec& spec, const std::vector<int>& handles) {
    Device d;
    if (handles.empty()) NoDevice(MapNodes(-1));
    size_t index = spec.kind == DeviceSpec::kFirst ? 0 : static_cast<size_t>(spec.handle - 1);
    if (index >= handles.size()) {
        Fail(kExitNoDevice, "no device with handle " + std::to_string(spec.handle) + " (" +
                                std::to_string(handles.size()) + " found); see 'tqusb list'");
    }
    d.handle = handles[index];
    d.sg = SgOfHandle(d.handle);
    return d;
}

// -d sgN: the handle of that node, or with --any-node the node itself;
// else a failure that says what the node is.
Device PickByNode(const Options& o, const std::vector<int>& handles) {
    Device d;
    const DeviceSpec& spec = o.spec;
    for (int h : handles) {
        if (SgOfHandle(h) == spec.sg) {
            d.handle = h;
            d.sg = spec.sg;
            return d;
        }
    }
    std::string node = NodePath(spec.sg);
    bool listed = false;
    std::vector<int> indexes = ListSgIndexes(&listed);
    if (std::find(indexes.begin(), indexes.end(), spec.sg) == indexes.end()) {
        Fail(kExitNoDevice, "no device " + node + "; see 'tqusb list'");
    }
    if (o.any_node) {
        // Named on purpose: the command goes to the node whatever it
        // is, and nothing else is sent to it first.
        std::fprintf(stderr,
                     "tqusb: warning: %s is not a supported device (%s); sending the "
                     "command to it anyway (--any-node)\n",
                     node.c_str(), ExplainNode(spec.sg, false).Reason().c_str());
        d.sg = spec.sg;
        return d;
    }
    Probe p = ExplainNode(spec.sg, true);
    if (p.verdict == ProbeVerdict::kPermission) PermissionDenied(node);
    if (p.verdict == ProbeVerdict::kBusy) NodeBusy(node);
    if (p.verdict == ProbeVerdict::kSupported) {
        Fail(kExitNoDevice, node + " is a supported device, but " +
                                (p.asked_by_library ? "no handle was left for it (the library "
                                                      "gives " +
                                                          std::to_string(MAX_DEVICES) + " at most)"
                                                    : "the enumeration could not ask it (it "
                                                      "answers now); try again") +
                                "; see 'tqusb list -v'");
    }
    const bool raw = o.command && std::strcmp(o.command->name, "raw") == 0;
    Fail(kExitNoDevice,
         node + " is not a supported device: " + p.Reason() +
             (raw ? "; add --any-node to send the command to it anyway" : "; see 'tqusb list -v'"));
}

// -d serial:SERIAL or usb:PATH, looked up anew each run, so they survive a
// replug: exactly one device must show it.
Device PickByIdentity(const DeviceSpec& spec, const std::vector<int>& handles) {
    Device d;
    bool by_serial = spec.kind == DeviceSpec::kSerial;
    std::string what = by_serial ? "serial '" + spec.text + "'" : "USB path " + spec.text;
    std::string matches;
    std::string seen;
    for (int h : handles) {
        int sg = SgOfHandle(h);
        if (sg < 0) continue;
        SysfsInfo info = ReadSysfsInfo(sg);
        const std::string& key = by_serial ? info.serial : info.usb_path;
        if (!key.empty()) seen += (seen.empty() ? "" : ", ") + key;
        if (key != spec.text) continue;
        if (d.handle != 0) {
            matches += ", " + NodePath(sg);
            continue;
        }
        d.handle = h;
        d.sg = sg;
        matches = NodePath(sg);
    }
    if (d.handle == 0) {
        if (handles.empty()) NoDevice(MapNodes(-1));
        Fail(kExitNoDevice,
             "no supported device with " + what + " (" +
                 (seen.empty() ? std::string("none of the devices shows one") : "found: " + seen) +
                 "); see 'tqusb list'");
    }
    if (matches.find(',') != std::string::npos) {
        Fail(kExitNoDevice, "more than one device has " + what + " (" + matches +
                                "); choose one with -d usb:PATH or -d sgN");
    }
    return d;
}

}  // namespace

// Picks the handle that -d names among the devices of this enumeration.
Device PickDevice(const Options& o, const std::vector<int>& handles) {
    switch (o.spec.kind) {
        case DeviceSpec::kFirst:
        case DeviceSpec::kHandle:
            return PickByHandle(o.spec, handles);
        case DeviceSpec::kNode:
            return PickByNode(o, handles);
        case DeviceSpec::kLink: {
            // Read anew each run: udev moves the link when the device comes
            // back at another index.
            Options by_node = o;
            by_node.spec.sg = SgOfLink(o.spec.text);
            if (by_node.spec.sg < 0) {
                Fail(kExitNoDevice, "no device at " + o.spec.text +
                                        ": it is no link to a SCSI generic node (the device is "
                                        "not attached, or udev has not named it); see 'ls -l " +
                                        TQUSB_BY_SERIAL_DIR + "' and 'tqusb list'");
            }
            by_node.spec.kind = DeviceSpec::kNode;
            return PickByNode(by_node, handles);
        }
        default:
            return PickByIdentity(o.spec, handles);
    }
}

int SgOfLink(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    int sg = -1;
    if (!ParseSgName(base ? base + 1 : target, &sg)) return -1;
    return sg;
}

// Enumerates, picks the device named by -d (or the first), sets the
// time-out and connects.
Device OpenDevice(const Options& o) {
    std::vector<int> handles = Enumerate();
    Note(o, "enumeration found " + std::to_string(handles.size()) + " supported device" +
                (handles.size() == 1 ? "" : "s"));
    Device d = PickDevice(o, handles);
    Note(o, "using " + d.Name());
    if (o.timeout_set) TqUSB_Cfg_DeviceTimeOutSet(d.handle, o.timeout);
    if (!TqUSB_ConnectToDevice(d.handle)) {
        if (d.sg >= 0) {
            Probe p = ProbeNode(d.sg);
            if (p.verdict == ProbeVerdict::kPermission) PermissionDenied(NodePath(d.sg));
            if (p.verdict == ProbeVerdict::kBusy) NodeBusy(NodePath(d.sg));
        }
        Fail(kExitLinkLost, "cannot connect to " + d.Name() +
                                ": the device does not answer; check the cable and 'dmesg', then "
                                "see 'tqusb list'");
    }
    return d;
}

// The wire showed lock requests of this service and every one answered a
// well-formed no.
bool LockRefused() {
    const WireCounts& w = WireSeen();
    return w.lock_asked > 0 && w.lock_granted == 0 && w.lock_refused == w.lock_asked;
}

[[noreturn]] void ServiceRefused(const Device& d, const std::string& what) {
    Fail(kExitDeviceFailed, what +
                                " failed: the device refused the service: its service lock was "
                                "not granted in " +
                                std::to_string(WireSeen().lock_asked) + " attempts (" + d.Name() +
                                " still answers); try again, and power-cycle the device if it "
                                "keeps refusing");
}

namespace {

// "the lock request (CMD_LOCK)", "memory read of 65536 bytes at 0x00010000".
std::string CommandWords(const uint8_t* cdb, size_t length) {
    std::string name = CommandName(cdb, length);
    if (length == 16 && cdb[1] == 0x07 && (cdb[0] == 0xC3 || cdb[0] == 0xC4)) {
        uint32_t n = static_cast<uint32_t>(cdb[6]) << 24 | static_cast<uint32_t>(cdb[7]) << 16 |
                     static_cast<uint32_t>(cdb[8]) << 8 | cdb[9];
        name.insert(name.find(" at "), " of " + std::to_string(n) + " bytes");
    }
    return name;
}

// What the driver said of the first command of an operation that did not
// complete cleanly, with what to do.
std::string WireFailure(const WireCounts& seen, const Device& d) {
    const WireRequest& f = seen.failure;
    const std::string command = CommandWords(f.cdb, f.cdb_length);
    const std::string answers = "; " + d.Name() + " still answers";
    const std::string trace = "; 'tqusb trace on' records the exchange";
    if (f.result < 0) {
        return "the " + command + " failed in the driver (" + std::strerror(f.error) +
               "); the library connected again" + answers + trace;
    }
    if (f.status != 0)
        return "the device refused the " + command + ": " + OutcomeText(f) + answers + trace;
    if (f.host_status != 0 || (f.driver_status & 0x0F) != 0) {
        return "the " + command + " ended with " + OutcomeText(f) + answers +
               "; check the cable and 'dmesg'" + trace;
    }
    return "the device answered the " + command + " with " + OutcomeText(f) + answers + trace;
}

}  // namespace

// A device operation returned failure: tell a lost link, a busy service,
// a refusal and what the driver said apart by what can be seen now and by
// what went over the wire.
[[noreturn]] void DeviceFailed(const Device& d, const std::string& what,
                               const ServiceWatch* watch) {
    // What this operation sent, before the liveness test below adds to it.
    const WireCounts seen = WireSeen();
    // A memory transfer names the command that failed, with its address.
    const bool memory = seen.has_failure && seen.failure.cdb_length == 16 &&
                        (seen.failure.cdb[0] == 0xC3 || seen.failure.cdb[0] == 0xC4);
    const std::string failed_in =
        memory ? " in the " + CommandWords(seen.failure.cdb, seen.failure.cdb_length) : "";
    if (!TqUSB_ConnectIsAvailable(d.handle)) {
        Fail(kExitLinkLost, what + " failed" + failed_in + ": " + d.Name() +
                                " stopped answering; check the cable and 'dmesg', then see "
                                "'tqusb list'");
    }
    // A service that sent the device nothing but tag queries (a
    // reconnection's) never got its semaphore: the host could neither open
    // nor create it.
    if (watch && seen.requests == seen.tag_queries && d.sg >= 0 && EventValue(d.sg) < 0) {
        Fail(kExitLocalFile, what + " failed: the device's semaphore " + EventFile(d.sg) +
                                 " can be neither opened nor created, so no service can start; "
                                 "nothing was sent to the device; check that /dev/shm is mounted "
                                 "and writable and has room ('df /dev/shm')");
    }
    // A service that was held when this one began, or that kept this one
    // waiting, is busy even when the device refused the lock in the end:
    // the lock is what the other holder keeps.
    const bool busy = watch && (watch->held_at_start || watch->Seconds() >= kBusySeconds);
    if (watch && !busy && seen.malformed > 0) {
        char size[16];
        std::snprintf(size, sizeof size, "%u", seen.malformed_size);
        Fail(kExitDeviceFailed, what + " failed: the device's reply to " +
                                    CommandName(seen.malformed_cdb, 16) + " is malformed (Size " +
                                    size + ", where 16 belongs), so the library cannot read it; " +
                                    d.Name() +
                                    " still answers; the device's firmware does not follow the "
                                    "protocol (docs/protocol.md)");
    }
    if (watch && !busy && LockRefused()) ServiceRefused(d, what);
    if (busy) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%.0f s", watch->Seconds());
        std::string holder = d.sg >= 0 ? EventHolderText(d.sg) : "";
        std::string find =
            d.sg >= 0 && holder.empty() ? "; 'lsof " + EventFile(d.sg) + "' shows the holder" : "";
        Fail(kExitBusy, what + " failed after " + waited +
                            ": the device's service is held by another process" + holder +
                            "; try again when it is done" + find);
    }
    if (seen.timed_out > 0) {
        Fail(kExitDeviceFailed,
             what + " failed: the device did not answer within its time-out (" +
                 std::to_string(TqUSB_Cfg_DeviceTimeOutGet(d.handle)) + " s); " + d.Name() +
                 " still answers; a longer --timeout may help, 'tqusb trace on' records the "
                 "exchange");
    }
    if (seen.has_failure) Fail(kExitDeviceFailed, what + " failed: " + WireFailure(seen, d));
    Fail(kExitDeviceFailed, what + " failed, although every command of it completed cleanly (" +
                                d.Name() + " still answers); 'tqusb trace on' records why");
}

}  // namespace tqcli
