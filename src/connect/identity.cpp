// SPDX-License-Identifier: MIT
// Which device a device object holds, as sysfs shows the USB device above
// its node: the plug-in (bus number, port path and device number, which
// the kernel gives anew at every plug-in) and the USB serial, kept from
// the last successful connection so that a reconnection or a rescan can
// tell the object's own device from another one at the same index.
//
// A fixed table of records, one per object that connects: an object that
// finds no free record does not connect, so every connected object is
// seen by the check of nodes that other objects hold. The object's
// destructor gives its record back. No allocation.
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

// The 26 slot objects and up to 102 objects an application makes.
constexpr int kMaxRecords = 128;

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

struct DeviceRecord {
    const TqUSB* pOwner;   // null: free
    Expect eExpect;        // for the next connection
    Expect eChecking;      // of the connection under way
    UsbPlugIn before;      // at the node before it was opened
    UsbIdentity identity;  // of the last connection; plugIn.nBus 0: not known
};

DeviceRecord Records[kMaxRecords];

// Objects of different threads connect at the same time (calls on
// different handles may overlap): a record changes hands by an atomic
// exchange of its owner, and a free record is all zeros.
const TqUSB* OwnerOf(const DeviceRecord& record) {
    return __atomic_load_n(&record.pOwner, __ATOMIC_ACQUIRE);
}

DeviceRecord* FindRecord(const TqUSB* pDevice) {
    for (DeviceRecord& record : Records) {
        if (OwnerOf(record) == pDevice) {
            return &record;
        }
    }
    return nullptr;
}

DeviceRecord* TakeRecord(const TqUSB* pDevice) {
    for (DeviceRecord& record : Records) {
        const TqUSB* pFree = nullptr;
        if (__atomic_compare_exchange_n(&record.pOwner, &pFree, pDevice, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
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

bool ReadNumber(const char* pszDir, const char* pszName, int* pnValue) {
    char szPath[PATH_MAX + 16];
    char szText[16];
    snprintf(szPath, sizeof(szPath), "%s/%s", pszDir, pszName);
    if (!ReadAttribute(szPath, szText, sizeof(szText))) {
        return false;
    }
    char* pEnd = nullptr;
    long n = strtol(szText, &pEnd, 10);
    if (pEnd == szText || *pEnd != '\0' || n < 1 || n > 0xFFFF) {
        return false;
    }
    *pnValue = static_cast<int>(n);
    return true;
}

// The USB device of sgN: /sys/class/scsi_generic/sgN/device is the SCSI
// device, and the USB device is the first directory above it that has an
// idVendor attribute (.../usbB/B-P/B-P:1.0/hostH/targetH:0:0/H:0:0:0).
// False, with the plug-in not known, when sysfs does not show one.
bool ReadIdentity(int nSgIndex, UsbIdentity* pIdentity) {
    memset(pIdentity, 0, sizeof(*pIdentity));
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
            UsbPlugIn plugIn = {};
            snprintf(szAttr, sizeof(szAttr), "%s/devpath", szDir);
            if (!ReadNumber(szDir, "busnum", &plugIn.nBus) ||
                !ReadNumber(szDir, "devnum", &plugIn.nDevnum) ||
                !ReadAttribute(szAttr, plugIn.szDevpath, sizeof(plugIn.szDevpath))) {
                return false;
            }
            pIdentity->plugIn = plugIn;
            snprintf(szAttr, sizeof(szAttr), "%s/serial", szDir);
            pIdentity->bHasSerial =
                ReadAttribute(szAttr, pIdentity->szSerial, sizeof(pIdentity->szSerial));
            return true;
        }
        char* pSlash = strrchr(szDir, '/');
        if (pSlash == nullptr || pSlash == szDir) {
            break;
        }
        *pSlash = '\0';
    }
    return false;
}

bool SamePort(const UsbPlugIn& a, const UsbPlugIn& b) {
    return a.nBus != 0 && a.nBus == b.nBus && strcmp(a.szDevpath, b.szDevpath) == 0;
}

bool SamePlugIn(const UsbPlugIn& a, const UsbPlugIn& b) {
    return SamePort(a, b) && a.nDevnum == b.nDevnum;
}

bool SameSerial(const UsbIdentity& a, const UsbIdentity& b) {
    return a.bHasSerial == b.bHasSerial && (!a.bHasSerial || strcmp(a.szSerial, b.szSerial) == 0);
}

// Whether the device seen now is what the object expects. A device without
// a serial is known only by its plug-in: after a replug nothing tells it
// from another one, so it is never taken for the object's own.
bool Matches(const DeviceRecord& record, const UsbIdentity& now, Expect eExpect) {
    const UsbIdentity& held = record.identity;
    switch (eExpect) {
        case Expect::kSamePlugIn:
            return SamePlugIn(now.plugIn, held.plugIn) && SameSerial(now, held);
        case Expect::kSameSerialAndPort:
            return held.bHasSerial && SamePort(now.plugIn, held.plugIn) && SameSerial(now, held);
        case Expect::kAny:
            break;
    }
    return true;
}

}  // namespace

ConnectGate BeginConnect(const TqUSB* pDevice, int nSgIndex) {
    DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord == nullptr) {
        pRecord = TakeRecord(pDevice);
        if (pRecord == nullptr) {
            return ConnectGate::kNoRecord;
        }
    }
    pRecord->eChecking = pRecord->eExpect;
    pRecord->eExpect = Expect::kAny;
    UsbIdentity now;
    ReadIdentity(nSgIndex, &now);
    pRecord->before = now.plugIn;
    return Matches(*pRecord, now, pRecord->eChecking) ? ConnectGate::kGo
                                                      : ConnectGate::kOtherDevice;
}

bool AdmitDevice(const TqUSB* pDevice, int nSgIndex) {
    DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord == nullptr) {
        return false;
    }
    UsbIdentity now;
    ReadIdentity(nSgIndex, &now);
    // The plug-in seen before the open and now: a device replugged in
    // between may not be the one the tag query reached. A device that
    // only appeared after the first look is the one that answered: an sg
    // index is given to another device only after its device has left.
    const bool bSteady = pRecord->before.nBus == 0 || SamePlugIn(now.plugIn, pRecord->before);
    const Expect eChecking = pRecord->eChecking;
    pRecord->eChecking = Expect::kAny;
    if (eChecking != Expect::kAny && (!bSteady || !Matches(*pRecord, now, eChecking))) {
        return false;
    }
    if (bSteady) {
        pRecord->identity = now;
    } else {
        memset(&pRecord->identity, 0, sizeof(pRecord->identity));
    }
    return true;
}

void ExpectDevice(const TqUSB* pDevice, Expect eExpect) {
    DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord != nullptr) {
        pRecord->eExpect = eExpect;
    }
}

bool HasIdentity(const TqUSB* pDevice) {
    const DeviceRecord* pRecord = FindRecord(pDevice);
    return pRecord != nullptr && pRecord->identity.plugIn.nBus != 0;
}

int FindOwnDevice(const TqUSB* pDevice, const int* pnPresent, Expect* pExpect) {
    const DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord == nullptr || pRecord->identity.plugIn.nBus == 0) {
        return -1;
    }
    UsbIdentity now;
    const int nOwn = pDevice->m_nDevIndex;
    if (nOwn >= 0 && nOwn < kSgIndexCount && pnPresent[nOwn] != 0 && ReadIdentity(nOwn, &now) &&
        Matches(*pRecord, now, Expect::kSamePlugIn)) {
        *pExpect = Expect::kSamePlugIn;
        return nOwn;
    }
    if (!pRecord->identity.bHasSerial) {
        return -1;
    }
    // A replug: the serial, where exactly one present node shows it. Cheap
    // devices share serials; two nodes with it, or the one in another port
    // (the object's device may be the one that left), fail.
    int nFound = -1;
    bool bInPort = false;
    for (int n = 0; n < kSgIndexCount; ++n) {
        if (pnPresent[n] == 0 || !ReadIdentity(n, &now) || !now.bHasSerial ||
            strcmp(now.szSerial, pRecord->identity.szSerial) != 0) {
            continue;
        }
        if (nFound != -1) {
            return -1;
        }
        nFound = n;
        bInPort = Matches(*pRecord, now, Expect::kSameSerialAndPort);
    }
    if (nFound == -1 || !bInPort || HeldByOtherObject(pDevice, nFound)) {
        return -1;
    }
    *pExpect = Expect::kSameSerialAndPort;
    return nFound;
}

void ForgetDevice(const TqUSB* pDevice) {
    DeviceRecord* pRecord = FindRecord(pDevice);
    if (pRecord != nullptr) {
        pRecord->eExpect = Expect::kAny;
        pRecord->eChecking = Expect::kAny;
        memset(&pRecord->before, 0, sizeof(pRecord->before));
        memset(&pRecord->identity, 0, sizeof(pRecord->identity));
        __atomic_store_n(&pRecord->pOwner, nullptr, __ATOMIC_RELEASE);
    }
}

bool HeldByOtherObject(const TqUSB* pDevice, int nSgIndex) {
    for (const DeviceRecord& record : Records) {
        const TqUSB* pOwner = OwnerOf(record);
        if (pOwner != nullptr && pOwner != pDevice && pOwner->m_hDevice != -1 &&
            pOwner->m_nDevIndex == nSgIndex) {
            return true;
        }
    }
    return false;
}
