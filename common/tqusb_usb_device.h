// SPDX-License-Identifier: MIT
// The USB device that an sg node belongs to, as sysfs shows it. Part of the
// host's contract beside tqusb_sg_place.h: the library keeps a device
// object with its own device by what this directory says (bus, port path,
// device number, serial), and the tool lists the same directory, so both
// must find the same one. Header only; nothing here allocates.
#pragma once

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tqusb_host.h"

namespace tqhost {

// Directories looked at on the way up: the SCSI device, its target, its
// host, the USB interface and the USB device are five; hubs lie above the
// device and are never reached.
constexpr int kUsbWalkDepth = 16;

// The USB device above a SCSI device: `pszDir` (PATH_MAX bytes) holds the
// SCSI device's resolved directory
// (.../usbB/B-P/B-P:1.0/hostH/targetH:0:0/H:0:0:0) and is cut back, in
// place, to the first directory up that has an idVendor attribute. False
// when there is none, as for a SCSI device that is not on USB.
inline bool UsbDeviceDirAbove(char* pszDir) {
    char szAttr[PATH_MAX + 16];
    for (int nDepth = 0; nDepth < kUsbWalkDepth; ++nDepth) {
        snprintf(szAttr, sizeof(szAttr), "%s/idVendor", pszDir);
        if (access(szAttr, F_OK) == 0) {
            return true;
        }
        char* pSlash = strrchr(pszDir, '/');
        if (pSlash == nullptr || pSlash == pszDir) {
            break;
        }
        *pSlash = '\0';
    }
    return false;
}

// The directory of the USB device above /sys/class/scsi_generic/sgN/device
// into `pszDir` (PATH_MAX bytes). False when there is none, or when sysfs
// does not resolve the node.
inline bool UsbDeviceDirOfSg(int nSgIndex, char* pszDir) {
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "%s/sg%d/device", kSgClassDir, nSgIndex);
    if (realpath(szLink, pszDir) == nullptr) {
        return false;
    }
    return UsbDeviceDirAbove(pszDir);
}

}  // namespace tqhost
