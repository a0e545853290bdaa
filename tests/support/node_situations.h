// SPDX-License-Identifier: MIT
// Puts a simulated sg node into a situation that a scenario line cannot
// express: held with O_EXCL by another process (exclusive_holder.h), its
// USB interface bound to another driver, or its /sys/class/scsi_generic
// entry without a device link. For the tests of a run under tqusb-sim.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "exclusive_holder.h"
#include "tqsim_control.h"

namespace tqtest {

// The run's own copy of a /sys path that the preload layer maps.
inline std::string RunSysPath(const std::string& sys_path) {
    return tqsim::Control::RunDir() + sys_path;
}

// Binds the USB interface above sgN's SCSI device to `driver` ("uas",
// "ums-realtek", ...): its driver link now names that driver.
inline bool BindUsbInterface(int sg, const std::string& driver) {
    const std::string link = "/sys/class/scsi_generic/sg" + std::to_string(sg) + "/device";
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) return false;
    // .../B-P/B-P:1.0/hostH/targetH:0:0/H:0:0:0: three up is the interface.
    std::string dir = resolved;
    for (int i = 0; i < 3; ++i) dir.erase(dir.rfind('/'));
    const std::string at = RunSysPath(dir) + "/driver";
    unlink(at.c_str());
    return symlink(("../../../../../bus/usb/drivers/" + driver).c_str(), at.c_str()) == 0;
}

// Replaces the class entry sgN by a plain directory: the node stays, but
// sysfs no longer tells where its device sits. The simulator cannot put
// its link back over a directory: UndropDeviceLink before the next
// scenario.
inline bool DropDeviceLink(int sg) {
    const std::string entry = RunSysPath("/sys/class/scsi_generic/sg" + std::to_string(sg));
    return unlink(entry.c_str()) == 0 && mkdir(entry.c_str(), 0755) == 0;
}
inline void UndropDeviceLink(int sg) {
    rmdir(RunSysPath("/sys/class/scsi_generic/sg" + std::to_string(sg)).c_str());
}

}  // namespace tqtest
