// SPDX-License-Identifier: MIT
// Puts a simulated sg node into a situation that a scenario line cannot
// express: held with O_EXCL by another process, its USB interface bound to
// another driver, or its /sys/class/scsi_generic entry without a device
// link. For the tests of a run under tqusb-sim.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"
#include "tqsim_control.h"

namespace tqtest {

// A child process that opens /dev/sgN with O_EXCL and holds it until this
// object goes. held() says whether the open succeeded.
class ExclusiveHolder {
  public:
    explicit ExclusiveHolder(int sg) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        const std::string node = "/dev/sg" + std::to_string(sg);
        pid_ = Spawn([&] {
            close(ready[0]);
            close(release[1]);
            const int fd = open(node.c_str(), O_RDWR | O_EXCL | O_NONBLOCK);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) return 2;
            // Until the parent closes its end, or dies.
            while (read(release[0], &c, 1) > 0) {
            }
            return fd >= 0 ? 0 : 1;
        });
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 0;
        held_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~ExclusiveHolder() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) ReapWithin(pid_, 10);
    }
    ExclusiveHolder(const ExclusiveHolder&) = delete;
    ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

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
