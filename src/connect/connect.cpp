// SPDX-License-Identifier: MIT
// Connection of a device object to /dev/sgN and to the device's named
// semaphore, the liveness test, and the rescan.
//
// A successful connection (node opened, tag matched) starts a new link: it
// sets the link latch again. The rescan keeps an object with its own
// device, or fails.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/commands.h"
#include "channel/sg.h"
#include "channel/transport.h"
#include "connect/identity.h"
#include "connect/scan.h"
#include "internal.h"
#include "os/host_event.h"

namespace {

void CloseNode(TqUSB* pDevice) {
    if (pDevice->m_hDevice != -1) {
        close(pDevice->m_hDevice);
        pDevice->m_hDevice = -1;
        if (pDevice->m_hEvent != nullptr) {
            HostEventNodeReopened(pDevice->m_hEvent, -1);  // the node lock went with it
        }
    }
}

// The semaphore of the object's name, for the node it holds. A file that
// users without access to the device could have written is said so in the
// trace: replaced (as root), or left alone for the node lock.
void OpenEvent(TqUSB* pDevice) {
    HostEventTrust eTrust = kEventTrusted;
    pDevice->m_hEvent = HostEventOpen(pDevice->m_szEventName, pDevice->m_hDevice, &eTrust);
    if (eTrust == kEventReplaced) {
        TQ_LOG(kLevelPublic,
               "[MsdcTqHost] ConnectToDevice: semaphore %s was writable by users without access "
               "to the device, replaced",
               pDevice->m_szEventName);
    } else if (eTrust == kEventRefused) {
        TQ_LOG(kLevelPublic,
               "[MsdcTqHost] ConnectToDevice: semaphore %s is writable by users without access "
               "to the device, not used: services are serialised by the device node's lock alone",
               pDevice->m_szEventName);
    }
}

// The tag query of a connection. It judges this request alone, not the
// link latch, so that an object whose link broke can connect again.
bool QueryTagForConnect(TqUSB* pDevice) {
    unsigned char tag[kTagLength] = {0, 0, 0, 0};
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_GET_TAG, 1, tag, kTagLength);
    return TransmitRequest(pDevice, kLevelPublic, &packet) &&
           memcmp(tag, kDeviceTag, kTagLength) == 0;
}

// The liveness test's tag query, through the latch: a broken link answers
// 0 until the object is connected again.
bool QueryTag(TqUSB* pDevice) {
    unsigned char tag[kTagLength] = {0, 0, 0, 0};
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_GET_TAG, 1, tag, kTagLength);
    return pDevice->xTransmitToDevice(kLevelPublic, &packet) != 0 &&
           memcmp(tag, kDeviceTag, kTagLength) == 0;
}

// Whether sgN is a supported device, without connecting the object to it:
// the tag query on a descriptor of its own, with the object's time-out.
bool IsSupportedNode(const TqUSB* pDevice, int nSgIndex) {
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/dev/sg%d", nSgIndex);
    TqUSB probe;
    probe.m_nTimeOut = pDevice->m_nTimeOut;
    probe.m_hDevice = SgOpen(szPath);
    if (probe.m_hDevice < 0) {
        probe.m_hDevice = -1;
        return false;
    }
    const bool bSupported = QueryTagForConnect(&probe);
    CloseNode(&probe);
    return bSupported;
}

bool SameSerial(int nSgIndex, const char* pszSerial) {
    char szSerial[kMaxSerial];
    return ReadUsbSerial(nSgIndex, szSerial, sizeof(szSerial)) && strcmp(szSerial, pszSerial) == 0;
}

// The rescan rule, over the sg indexes of the last directory scan. An
// object keeps its own device:
// 1. its own sg index while the device there is the same one (the same
//    USB serial, or no serial recorded to tell);
// 2. with a serial recorded, the one node elsewhere that shows that serial;
// 3. with none, the one supported device elsewhere.
// Nodes that another object of this process holds are never candidates in
// 2 and 3, and two or more candidates fail the rescan: cheap devices share
// serials, and a device that may be another's is never taken.
unsigned char Reattach(TqUSB* pDevice) {
    const char* pszSerial = RememberedSerial(pDevice);
    const int nOwn = pDevice->m_nDevIndex;
    const bool bOwnPresent = nOwn >= 0 && nOwn < kSgIndexCount && SgDeviceTable[nOwn] != 0;
    if (bOwnPresent && (pszSerial == nullptr || SameSerial(nOwn, pszSerial)) &&
        pDevice->ConnectToDevice(nOwn)) {
        return 1;
    }
    int nFound = -1;
    for (int n = 0; n < kSgIndexCount; ++n) {
        if (SgDeviceTable[n] == 0 || n == nOwn || HeldByOtherObject(pDevice, n)) {
            continue;
        }
        const bool bCandidate =
            pszSerial != nullptr ? SameSerial(n, pszSerial) : IsSupportedNode(pDevice, n);
        if (bCandidate) {
            if (nFound != -1) {
                return 0;
            }
            nFound = n;
        }
    }
    return nFound != -1 ? pDevice->ConnectToDevice(nFound) : 0;
}

}  // namespace

unsigned char TqUSB::ConnectToDevice(int nSgIndex) {
    TQ_LOG(kLevelPublic, "=> ConnectToDevice");
    unsigned char nResult = 0;
    CloseNode(this);

    char szPath[256];
    snprintf(szPath, sizeof(szPath), "/dev/sg%d", nSgIndex);
    m_hDevice = SgOpen(szPath);
    if (m_hDevice < 0) {
        // The transport refuses every transfer on -1, so the tag query below
        // fails without a request.
        m_hDevice = -1;
    }

    if (QueryTagForConnect(this)) {
        // Node opened and tag matched: a new link.
        m_bOkLastDevCtrl = 1;
        if (nSgIndex != m_nDevIndex && m_hEvent != nullptr) {
            // Another device: close the old semaphore, keep its name alive.
            HostEventClose(m_hEvent);
            m_hEvent = nullptr;
        }
        if (m_hEvent == nullptr) {
            tqhost::EventName(nSgIndex, m_szEventName);
            OpenEvent(this);
        } else {
            // The same device again: a service held meanwhile keeps its
            // node lock, on the new descriptor.
            HostEventNodeReopened(m_hEvent, m_hDevice);
        }
        m_nDevIndex = nSgIndex;
        RememberDevice(this, nSgIndex);
        TQ_LOG(kLevelPublic, "<= ConnectToDevice = 1");
        nResult = 1;
    } else {
        CloseNode(this);
    }

    TQ_LOG(kLevelPublic, "<= ConnectToDevice = %d", nResult);
    return nResult;
}

unsigned char TqUSB::ConnectIsAvailable() {
    TQ_LOG(kLevelPublic, "=> ConnectIsAvailable");
    unsigned char nResult = QueryTag(this) ? 1 : 0;
    TQ_LOG(kLevelPublic, "<= ConnectIsAvailable = %d", nResult);
    return nResult;
}

unsigned char TqUSB::ConnectToDevice() {
    TQ_LOG(kLevelPublic, "=> ConnectToDevice");
    unsigned char nResult = 0;
    CloseNode(this);
    if (ScanSgDirectory()) {
        nResult = Reattach(this);
        if (!nResult) {
            m_hDevice = -1;
        }
    }
    TQ_LOG(kLevelPublic, "<= ConnectToDevice = %d", nResult);
    return nResult;
}

extern "C" {

unsigned char TqUSB_ConnectToDevice(int nHandle) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->ConnectToDevice(DeviceHandleList[nHandle - 1].nSgIndex)
                              : 0;
}

int TqUSB_ConnectIsAvailable(int nHandle) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->ConnectIsAvailable() : 0;
}

}  // extern "C"
