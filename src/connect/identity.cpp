// SPDX-License-Identifier: MIT
// Which device a device object holds: the USB serial of its node, as sysfs
// shows it, kept from the last successful connection so that a rescan can
// find the same device again, also under another sg index after a replug.
//
// A fixed table of records, one per object that has connected; the
// object's destructor gives its record back. No allocation.
#include "connect/identity.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "connect/scan.h"
#include "internal.h"

namespace {

// Enough for the 26 slot objects and the objects an application makes.
constexpr int kMaxRecords = 64;

struct DeviceRecord {
    const TqUSB* pOwner;  // null: free
    bool bHasSerial;
    char szSerial[kMaxSerial];
};

DeviceRecord Records[kMaxRecords];

DeviceRecord* FindRecord(const TqUSB* pDevice) {
    for (DeviceRecord& record : Records) {
        if (record.pOwner == pDevice) {
            return &record;
        }
    }
    return nullptr;
}

// Reads one sysfs attribute as a line without its newline. False when it
// cannot be read or is empty.
bool ReadAttribute(const char* pszPath, char* pszValue, size_t nSize) {
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = read(fd, pszValue, nSize - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    pszValue[n] = '\0';
    while (n > 0 && (pszValue[n - 1] == '\n' || pszValue[n - 1] == ' ')) {
        pszValue[--n] = '\0';
    }
    return n > 0;
}

}  // namespace

bool ReadUsbSerial(int nSgIndex, char* pszSerial, size_t nSize) {
    // /sys/class/scsi_generic/sgN/device is the SCSI device; the USB device
    // is the first directory above it that has an idVendor attribute
    // (.../usbB/B-P/B-P:1.0/hostH/targetH:0:0/H:0:0:0).
    char szLink[128];
    snprintf(szLink, sizeof(szLink), "%s/sg%d/device", kSgClassDir, nSgIndex);
    char szDir[PATH_MAX];
    if (realpath(szLink, szDir) == nullptr) {
        return false;
    }
    char szAttr[PATH_MAX + 16];
    for (int nDepth = 0; nDepth < 16; ++nDepth) {
        snprintf(szAttr, sizeof(szAttr), "%s/idVendor", szDir);
        if (access(szAttr, F_OK) == 0) {
            snprintf(szAttr, sizeof(szAttr), "%s/serial", szDir);
            return ReadAttribute(szAttr, pszSerial, nSize);
        }
        char* pSlash = strrchr(szDir, '/');
        if (pSlash == nullptr || pSlash == szDir) {
            break;
        }
        *pSlash = '\0';
    }
    return false;
}

void RememberDevice(const TqUSB* pDevice, int nSgIndex) {
    DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord == nullptr) {
        pRecord = FindRecord(nullptr);
    }
    if (pRecord == nullptr) {
        // Table full: the object connects all the same, without identity.
        return;
    }
    pRecord->pOwner = pDevice;
    pRecord->bHasSerial = ReadUsbSerial(nSgIndex, pRecord->szSerial, sizeof(pRecord->szSerial));
}

void ForgetDevice(const TqUSB* pDevice) {
    DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord != nullptr) {
        memset(pRecord, 0, sizeof(*pRecord));
    }
}

const char* RememberedSerial(const TqUSB* pDevice) {
    const DeviceRecord* pRecord = FindRecord(pDevice);
    return pRecord != nullptr && pRecord->bHasSerial ? pRecord->szSerial : nullptr;
}

bool HeldByOtherObject(const TqUSB* pDevice, int nSgIndex) {
    for (const DeviceRecord& record : Records) {
        if (record.pOwner != nullptr && record.pOwner != pDevice &&
            record.pOwner->m_hDevice != -1 && record.pOwner->m_nDevIndex == nSgIndex) {
            return true;
        }
    }
    return false;
}
