// SPDX-License-Identifier: MIT
// Where the SCSI device of an sg node sits, as sysfs shows it: on a USB
// mass-storage interface, elsewhere, or unknown. Only nodes on such an
// interface can be ours; every other node (a SATA or SAS disk, a tape, an
// enclosure, scsi_debug) never receives the vendor opcodes, for which those
// devices have meanings of their own. Part of the host's contract beside
// tqusb_host.h: header only, so that the library's enumeration and the
// tool's own probing pass over the same nodes; nothing here allocates or is
// exported.
#pragma once

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tqhost {

enum SgPlace {
    kPlaceUnknown,     // /sys/class/scsi_generic/sgN/device does not resolve
    kPlaceUsbStorage,  // below a USB interface driven by usb-storage or uas
    kPlaceElsewhere,   // below no USB interface, or one with another driver
};

// The place of sgN. `pszDriver` (kDriverNameSize bytes, may be null) gets
// the driver of the USB interface found above the SCSI device, "" when
// there is none.
constexpr size_t kDriverNameSize = 64;
inline SgPlace PlaceOfSg(int nSgIndex, char* pszDriver) {
    if (pszDriver != nullptr) {
        pszDriver[0] = '\0';
    }
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "/sys/class/scsi_generic/sg%d/device", nSgIndex);
    char szDir[PATH_MAX];
    if (realpath(szLink, szDir) == nullptr) {
        return kPlaceUnknown;
    }
    // Up from the SCSI device (.../B-P:1.0/hostH/targetH:0:0/H:0:0:0) to the
    // first directory that is a USB interface: it has bInterfaceClass, and
    // its driver link names the driver bound to it. As the udev rule, which
    // matches DRIVERS=="usb-storage|uas" among the node's ancestors.
    char szPath[PATH_MAX + 32];
    SgPlace ePlace = kPlaceElsewhere;
    char* pSlash = strrchr(szDir, '/');
    while (pSlash != nullptr && pSlash != szDir) {
        *pSlash = '\0';
        snprintf(szPath, sizeof(szPath), "%s/bInterfaceClass", szDir);
        if (access(szPath, F_OK) == 0) {
            snprintf(szPath, sizeof(szPath), "%s/driver", szDir);
            char szTarget[PATH_MAX];
            ssize_t n = readlink(szPath, szTarget, sizeof(szTarget) - 1);
            if (n > 0) {
                szTarget[n] = '\0';
                const char* pszName = strrchr(szTarget, '/');
                pszName = pszName != nullptr ? pszName + 1 : szTarget;
                if (pszDriver != nullptr) {
                    size_t nLength = strlen(pszName);
                    nLength = nLength < kDriverNameSize ? nLength : kDriverNameSize - 1;
                    memcpy(pszDriver, pszName, nLength);
                    pszDriver[nLength] = '\0';
                }
                if (strcmp(pszName, "usb-storage") == 0 || strcmp(pszName, "uas") == 0) {
                    ePlace = kPlaceUsbStorage;
                }
            }
            break;
        }
        pSlash = strrchr(szDir, '/');
    }
    return ePlace;
}

}  // namespace tqhost
