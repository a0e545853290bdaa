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

#include "tqusb_host.h"

namespace tqhost {

enum SgPlace {
    kPlaceUnknown,     // /sys/class/scsi_generic/sgN/device does not resolve
    kPlaceUsbStorage,  // its SCSI host sits on a USB interface driven by usb-storage or uas
    kPlaceElsewhere,   // its SCSI host sits on anything else
};

constexpr size_t kDriverNameSize = 64;

// The place of sgN. The SCSI device is .../hostH/targetH:C:T/H:C:T:L, and
// the device that hostH sits on is the one whose driver registered the
// host: a USB interface (.../B-P:1.0) for usb-storage and uas, an adapter
// or a controller port for the other SCSI drivers. That driver decides,
// as DRIVERS=="usb-storage|uas" decides in the udev rule. `pszDriver`
// (kDriverNameSize bytes, may be null) gets its name, "" when it has none.
// `pbUsbInterface` (may be null) tells whether that device is a USB
// interface at all.
inline SgPlace PlaceOfSg(int nSgIndex, char* pszDriver, bool* pbUsbInterface) {
    if (pszDriver != nullptr) {
        pszDriver[0] = '\0';
    }
    if (pbUsbInterface != nullptr) {
        *pbUsbInterface = false;
    }
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "%s/sg%d/device", kSgClassDir, nSgIndex);
    char szDir[PATH_MAX];
    if (realpath(szLink, szDir) == nullptr) {
        return kPlaceUnknown;
    }
    // The host directory: the last component "host" and digits.
    char* pHost = nullptr;
    for (char* p = strstr(szDir, "/host"); p != nullptr; p = strstr(p + 1, "/host")) {
        size_t nDigits = strspn(p + 5, "0123456789");
        if (nDigits > 0 && (p[5 + nDigits] == '/' || p[5 + nDigits] == '\0')) {
            pHost = p;
        }
    }
    SgPlace ePlace = kPlaceElsewhere;
    if (pHost != nullptr && pHost != szDir) {
        *pHost = '\0';  // szDir is now the device the host sits on
        char szPath[PATH_MAX + 32];
        if (pbUsbInterface != nullptr) {
            snprintf(szPath, sizeof(szPath), "%s/bInterfaceClass", szDir);
            *pbUsbInterface = access(szPath, F_OK) == 0;
        }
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
    }
    return ePlace;
}

}  // namespace tqhost
