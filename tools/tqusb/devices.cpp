// SPDX-License-Identifier: MIT
// Finding, choosing and opening a device, and telling its failures apart.
#include "tool.h"

namespace tqcli {

void CollectHandle(void* context, int handle) {
    static_cast<std::vector<int>*>(context)->push_back(handle);
}

std::vector<int> Enumerate() {
    std::vector<int> handles;
    TqUSB_EnumAvailableDevice(&handles, CollectHandle);
    std::sort(handles.begin(), handles.end());
    return handles;
}

NodeMap MapNodes(int want) {
    NodeMap m;
    m.indexes = ListSgIndexes(&m.listed);
    for (int index : m.indexes) {
        if (want >= 0 && static_cast<int>(m.supported.size()) >= want) break;
        m.probes.push_back(ProbeNode(index));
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

// Picks the handle that -d names among the devices of this enumeration;
// serial and USB path are looked up anew each run, so they survive a replug.
Device PickDevice(const Options& o, const std::vector<int>& handles) {
    Device d;
    const DeviceSpec& spec = o.spec;
    if (spec.kind == DeviceSpec::kFirst || spec.kind == DeviceSpec::kHandle) {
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
    if (spec.kind == DeviceSpec::kNode) {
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
        Probe p = ProbeNode(spec.sg);
        if (p.verdict == ProbeVerdict::kPermission) PermissionDenied(node);
        if (p.verdict == ProbeVerdict::kBusy) NodeBusy(node);
        if (p.verdict == ProbeVerdict::kSupported) {
            Fail(kExitNoDevice,
                 node + " is a supported device, but the library gave it no handle (more than " +
                     std::to_string(MAX_DEVICES) + " devices?); see 'tqusb list -v'");
        }
        Fail(kExitNoDevice,
             node + " is not a supported device: " + p.Reason() + "; see 'tqusb list -v'");
    }
    // By serial or USB path.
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

// The wire showed lock requests of this service and every one answered no.
bool LockRefused() {
    const WireCounts& w = WireSeen();
    return w.lock_asked > 0 && w.lock_granted == 0;
}

[[noreturn]] void ServiceRefused(const Device& d, const std::string& what) {
    Fail(kExitDeviceFailed, what +
                                " failed: the device refused the service: its service lock was "
                                "not granted in " +
                                std::to_string(WireSeen().lock_asked) + " attempts (" + d.Name() +
                                " still answers); try again, and power-cycle the device if it "
                                "keeps refusing");
}

// A device operation returned failure: tell a lost link, a busy service
// and a refusal apart by what can be seen now.
[[noreturn]] void DeviceFailed(const Device& d, const std::string& what,
                               const ServiceWatch* watch) {
    if (!TqUSB_ConnectIsAvailable(d.handle)) {
        Fail(kExitLinkLost, what + " failed: " + d.Name() +
                                " stopped answering; check the cable and 'dmesg', then see "
                                "'tqusb list'");
    }
    // A service that was held when this one began, or that kept this one
    // waiting, is busy even when the device refused the lock in the end:
    // the lock is what the other holder keeps.
    const bool busy = watch && (watch->held_at_start || watch->Seconds() >= kBusySeconds);
    if (watch && !busy && LockRefused()) ServiceRefused(d, what);
    if (busy) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%.0f s", watch->Seconds());
        std::string holder =
            d.sg >= 0 ? "; 'lsof /dev/shm/sem." + EventName(d.sg) + "' shows the holder" : "";
        Fail(kExitBusy, what + " failed after " + waited +
                            ": the device's service is held by another process; try again when "
                            "it is done" +
                            holder);
    }
    if (WireSeen().timed_out > 0) {
        Fail(kExitDeviceFailed,
             what + " failed: the device did not answer within its time-out (" +
                 std::to_string(TqUSB_Cfg_DeviceTimeOutGet(d.handle)) + " s); " + d.Name() +
                 " still answers; a longer --timeout may help, 'tqusb trace on' records the "
                 "exchange");
    }
    Fail(kExitDeviceFailed, what + " failed: the device refused it (" + d.Name() +
                                " still answers); 'tqusb trace on' records the exchange");
}

}  // namespace tqcli
