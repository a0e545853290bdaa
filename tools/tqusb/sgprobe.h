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
    kOtherTag,       // answered, with another tag
};

struct Probe {
    int sg_index = -1;
    ProbeVerdict verdict = ProbeVerdict::kMissing;
    int error = 0;           // errno of the failed step
    int driver_version = 0;  // SG_GET_VERSION_NUM
    uint8_t tag[4] = {};
    int host_status = 0;
    // kNotUsbStorage: the driver of the USB interface the SCSI host sits on
    // ("" when it sits on no USB interface) and the SCSI host's driver (its
    // proc_name: "scsi_debug", "ahci", ...; "" when sysfs shows none).
    std::string interface_driver;
    std::string host_driver;
    // "another tag (00 00 00 00)", "cannot open: Permission denied", ...
    std::string Reason() const;
};

// Passes over a node that sysfs places elsewhere than on a USB
// mass-storage interface, as the library does; otherwise opens /dev/sgN as
// the library does (without waiting for an O_EXCL holder), asks the driver
// version and sends the tag query (C5 07 ... FF 02, 4 bytes from the
// device), then closes.
Probe ProbeNode(int sg_index);

std::string NodePath(int sg_index);
// Name of the group that owns `path`, or "" when it has none or it is root.
std::string NodeGroup(const std::string& path);
// The library's per-device semaphore name, "TQUSB_EVENT_" and one character.
std::string EventName(int sg_index);
// 1 when the named semaphore of the device is free, 0 when a process holds
// it, -1 when it does not exist or cannot be read.
int EventValue(int sg_index);

}  // namespace tqcli
