// SPDX-License-Identifier: MIT
// Which USB device sits at an sg node now, as sysfs shows it
// (src/os/usb_identity.cpp). The connection keeps an object with its own
// device by comparing what this reads (src/connect/identity.cpp).
#pragma once

#include <stddef.h>

constexpr size_t kMaxSerial = 256;

// One plug-in of a USB device. nBus 0: not known.
struct UsbPlugIn {
    int nBus;
    int nDevnum;
    char szDevpath[32];  // the port path: "2.3" of 1-2.3
};

struct UsbIdentity {
    UsbPlugIn plugIn;
    bool bHasSerial;
    char szSerial[kMaxSerial];
};

// The USB device of sgN (common/tqusb_usb_device.h): its bus number,
// device number and port path, which the kernel gives anew at every
// plug-in, and its serial when it has one. False, with everything zero and
// the plug-in not known, when sysfs shows no USB device there.
bool ReadUsbIdentity(int nSgIndex, UsbIdentity* pIdentity);
