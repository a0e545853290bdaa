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

#include <string.h>

#include "internal.h"
#include "os/usb_identity.h"

namespace {

// The 26 slot objects and up to 102 objects an application makes.
constexpr int kMaxRecords = 128;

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
    ReadUsbIdentity(nSgIndex, &now);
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
    ReadUsbIdentity(nSgIndex, &now);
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
    if (nOwn >= 0 && nOwn < kSgIndexCount && pnPresent[nOwn] != 0 && ReadUsbIdentity(nOwn, &now) &&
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
        if (pnPresent[n] == 0 || !ReadUsbIdentity(n, &now) || !now.bHasSerial ||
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
