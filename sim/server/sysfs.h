// SPDX-License-Identifier: MIT
// The simulator's sysfs tree, laid out as the kernel shows a USB
// mass-storage device with an sg node: /sys/class/scsi_generic/sgN is a
// symlink into /sys/devices/platform/dummy_hcd.K/usbB/B-P/B-P:1.0/hostH/
// targetH:0:0/H:0:0:0/scsi_generic/sgN, and the directories on the way
// carry the USB device's and the SCSI device's attributes. A disk that is
// not on USB ("disk") sits below /sys/devices/pseudo_0/adapterN/hostH, as
// scsi_debug's do, with no USB directory on the way.
#pragma once

#include <string>

#include "scenario.h"

namespace tqsim {

struct SysfsEntry {
    int host = 0;          // SCSI host number H
    int devnum = 2;        // USB device number on its bus
    std::string block;     // block device below the SCSI device, "" = none
    std::string inquiry;   // standard INQUIRY data, as the `inquiry` attribute holds it
    int kernel_bits = 64;  // of the kernel simulated: scsi_debug's queue is 3 words of bits
};

// Where the device's directories are below the run directory's sys/.
std::string SysfsUsbDevicePath(const DeviceConfig& config);  // devices/.../B-P
std::string SysfsScsiDevicePath(const DeviceConfig& config, int host);

// The parts of the tree that are not a device's: /sys/bus/scsi, the class
// directories, the sg module, the listings of /sys/class and /sys/bus, and
// udev's database directory (run/udev/data).
void WriteSysfsBase(const std::string& run_dir);
// Whether udev runs on the simulated host: its control socket
// (run/udev/control, /run/udev/control to the programs) is there or not.
void SetUdevRunning(const std::string& run_dir, bool running);
// Writes the whole tree of the device, replacing an earlier one, with its
// entries in /sys/class, /sys/bus and /sys/dev/char, the node and udev's
// database entry of it (now, later or never: udev_db, udev_db_delay), with
// the links /dev/tqusb/by-serial/ and by-path/ of a device of ours just
// before that entry, as tqusb's rule has udev make them; readers see either
// the old or the new entry.
void WriteSysfs(const std::string& run_dir, const DeviceConfig& config, const SysfsEntry& entry);
// Takes the class entry, the node and udev's entry away first, then the
// device's tree.
void RemoveSysfs(const std::string& run_dir, const DeviceConfig& config);
// The `timeout` attribute as it stands now (a program may have written
// it); `fallback` when it cannot be read.
unsigned ReadSysfsTimeout(const std::string& run_dir, const DeviceConfig& config, int host,
                          unsigned fallback);

}  // namespace tqsim
