// SPDX-License-Identifier: MIT
// What the tool learns about SCSI generic nodes on its own, beside the
// library: the nodes sysfs lists, what sysfs tells of each device, and a
// probe that says why a node is passed over. The library's enumeration
// reports supported devices only; `tqusb list -v`, the error messages and
// the mapping from handles to nodes need the reasons and the node names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqcli {

// sg indexes present in /sys/class/scsi_generic, ascending; the same
// selection the library makes (entries named sgN, N from 0 to 8191).
// `listed` is false when the directory could not be read.
std::vector<int> ListSgIndexes(bool* listed);

struct SysfsInfo {
    std::string vendor;  // INQUIRY vendor, blanks trimmed
    std::string model;
    std::string rev;
    std::string block;  // "sdb" when a disk is bound to the device, else empty
    // The USB device above the SCSI device in sysfs; empty when the node
    // is not on USB.
    std::string usb_id;  // "1d6b:0104" (idVendor:idProduct)
    std::string serial;
    std::string manufacturer;
    std::string product;
    std::string usb_path;  // "1-2.3": bus, then the port of each hub on the way
};
SysfsInfo ReadSysfsInfo(int sg_index);

// The directory of the USB device above /sys/class/scsi_generic/sgN/device
// (the first directory up that has idVendor), or "" when there is none.
std::string UsbDeviceDir(int sg_index);

enum class ProbeVerdict {
    kSupported,      // answered the tag query with "TQMB"
    kNotUsbStorage,  // sysfs places it on no USB mass-storage interface: never opened
    kMissing,        // no /dev/sgN
    kPermission,     // open: EACCES or EPERM
    kBusy,           // open: EBUSY, another process holds it with O_EXCL
    kOpenFailed,     // open: any other error
    kNotSg,          // SG_GET_VERSION_NUM failed or reported an old driver
    kRequestFailed,  // the SG_IO request itself failed
    kOtherTag,       // answered GOOD, with all four bytes of another tag
    kRefused,        // answered with another status than GOOD (CHECK CONDITION, BUSY, ...)
    kTimedOut,       // the driver gave up waiting for the answer (DID_TIME_OUT)
    kTransport,      // a host or driver error (DID_ERROR, ...)
    kShort,          // GOOD, but fewer than four bytes delivered
    kNotAsked,       // openable as far as sysfs tells, but not asked (ProbeNode's may_send)
};

// What the driver reported of one tag query.
struct TagAnswer {
    int error = 0;  // errno of an SG_IO request that failed, else 0
    unsigned status = 0;
    unsigned host_status = 0;
    unsigned driver_status = 0;
    int resid = 0;
    uint8_t tag[4] = {};
    uint8_t sense[32] = {};
    size_t sense_length = 0;
};

struct Probe {
    int sg_index = -1;
    ProbeVerdict verdict = ProbeVerdict::kMissing;
    int error = 0;           // errno of the failed step
    int driver_version = 0;  // SG_GET_VERSION_NUM
    // The tag query, when one was sent (kSupported and the verdicts after
    // kRequestFailed): by this probe, or by the library's enumeration.
    bool asked = false;
    bool asked_by_library = false;
    unsigned timeout_ms = 0;  // of this probe's own query
    TagAnswer answer;
    // kNotUsbStorage: the driver of the USB interface the SCSI host sits on
    // ("" when it sits on no USB interface) and the SCSI host's driver (its
    // proc_name: "scsi_debug", "ahci", ...; "" when sysfs shows none).
    std::string interface_driver;
    std::string host_driver;
    // "the tag query answered GOOD with another tag (00 00 00 00)",
    // "cannot open: Permission denied", ...
    std::string Reason() const;
};

// The verdict on a node whose tag query came back with `answer`: the
// library's rule (the four bytes decide, whatever else the driver said),
// and for another tag, what the driver said.
ProbeVerdict JudgeTagAnswer(const TagAnswer& answer);

// Passes over a node that sysfs places elsewhere than on a USB
// mass-storage interface, as the library does. With `known`, the answer
// the library's enumeration got from the node just before, nothing is sent
// again; otherwise it opens /dev/sgN as the library does (without waiting
// for an O_EXCL holder), asks the driver version and sends the tag query
// (C5 07 ... FF 02, 4 bytes from the device) with a time-out of
// kProbeTimeoutMs, then closes.
constexpr unsigned kProbeTimeoutMs = 5000;
// Without `known` and with `may_send` false it stops where it would open
// the node (kNotAsked).
Probe ProbeNode(int sg_index, const TagAnswer* known = nullptr, bool may_send = true);

std::string NodePath(int sg_index);
// Name of the group that owns `path`, or "" when it has none or it is root.
std::string NodeGroup(const std::string& path);
// The library's per-device semaphore name, "TQUSB_EVENT_" and one character.
std::string EventName(int sg_index);
// 1 when the named semaphore of the device is free, 0 when a process holds
// it, -1 when it does not exist or cannot be read.
int EventValue(int sg_index);
// The holder the device's semaphore records while it is taken: " (pid
// 4242, tqusb)", or " (pid 4242)" when /proc does not show that process's
// name (hidden, or another pid namespace); "" when none is recorded (a
// program of another implementation takes it without recording itself).
// A recorded pid whose process has another start time now is no holder.
std::string EventHolderText(int sg_index);
// The file of the device's semaphore: "/dev/shm/sem.TQUSB_EVENT_A".
std::string EventFile(int sg_index);

}  // namespace tqcli
