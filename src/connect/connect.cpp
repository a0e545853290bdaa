// SPDX-License-Identifier: MIT
// Connection of a device object to /dev/sgN and to the device's named
// semaphore, the liveness test, and the rescan.
//
// A successful connection (node opened, tag matched) starts a new link: it
// sets the link latch again. The rescan, and a reconnection after a failed
// request inside a service, keep an object with its own device, or fail.
#include "connect/connect.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/commands.h"
#include "channel/transport.h"
#include "connect/identity.h"
#include "connect/scan.h"
#include "internal.h"
#include "os/host_event.h"
#include "os/sg.h"

namespace {

constexpr char kOtherDeviceLine[] =
    "[MsdcTqHost] ConnectToDevice: sg%d is not this object's device!";

// The node goes; a service held meanwhile loses its node lock with it.
void CloseNode(TqUSB* pDevice) {
    if (pDevice->m_hDevice != -1) {
        close(pDevice->m_hDevice);
        pDevice->m_hDevice = -1;
        if (pDevice->m_hEvent != nullptr) {
            HostEventNodeReopened(pDevice->m_hEvent, -1);  // the node lock went with it
        }
    }
}

// The semaphore goes: what the object held or waited for is given back.
// Its name stays in the file system: removing it would let a process that
// connects later create a second semaphore beside the one that the running
// processes share.
void CloseEvent(TqUSB* pDevice) {
    if (pDevice->m_hEvent != nullptr) {
        HostEventClose(pDevice->m_hEvent);
        pDevice->m_hEvent = nullptr;
        memset(pDevice->m_szEventName, 0, sizeof(pDevice->m_szEventName));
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

// After the tag matched: the node is still the device the gate let
// through, and the one the object expects.
bool Admitted(TqUSB* pDevice, int nSgIndex) {
    const bool bAdmitted = AdmitDevice(pDevice, nSgIndex);
    if (!bAdmitted) {
        TQ_LOG(kLevelPublic, kOtherDeviceLine, nSgIndex);
    }
    return bAdmitted;
}

// The rescan keeps an object with its own device, or fails: its own
// index while the same plug-in of its device is there; after a replug, a
// device with a serial where that serial shows, in the same USB port. The
// connection checks again, after the open, that it found that device.
unsigned char Reattach(TqUSB* pDevice) {
    Expect eExpect = Expect::kAny;
    const int n = FindOwnDevice(pDevice, SgDeviceTable, &eExpect);
    if (n < 0) {
        return 0;
    }
    ExpectDevice(pDevice, eExpect);
    return pDevice->ConnectToDevice(n);
}

}  // namespace

unsigned char TqUSB::ConnectToDevice(int nSgIndex) {
    TQ_LOG(kLevelPublic, "=> ConnectToDevice");
    unsigned char nResult = 0;
    CloseNode(this);

    const ConnectGate eGate = BeginConnect(this, nSgIndex);
    if (eGate == ConnectGate::kNoRecord) {
        TQ_LOG(kLevelPublic, "[MsdcTqHost] ConnectToDevice: too many device objects!");
    } else if (eGate == ConnectGate::kOtherDevice) {
        TQ_LOG(kLevelPublic, kOtherDeviceLine, nSgIndex);
    }

    char szPath[256];
    snprintf(szPath, sizeof(szPath), "/dev/sg%d", nSgIndex);
    // Not even opened when the gate is shut: no command goes to a device the
    // object may not take.
    m_hDevice = eGate == ConnectGate::kGo ? SgOpen(szPath) : -1;
    if (m_hDevice < 0) {
        // The transport refuses every transfer on -1, so the tag query below
        // fails without a request.
        m_hDevice = -1;
    }

    if (QueryTagForConnect(this) && Admitted(this, nSgIndex)) {
        // Node opened, tag matched, the device expected: a new link.
        m_bOkLastDevCtrl = 1;
        if (nSgIndex != m_nDevIndex) {
            // Another device: the old one's semaphore goes as Disconnect
            // gives it back; the node is already the new device's.
            CloseEvent(this);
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

void Disconnect(TqUSB* pDevice) {
    ForgetDevice(pDevice);
    CloseEvent(pDevice);
    CloseNode(pDevice);
}

unsigned char ReconnectOwnNode(TqUSB* pDevice) {
    unsigned char nResult = 0;
    if (HasIdentity(pDevice)) {
        ExpectDevice(pDevice, Expect::kSamePlugIn);
        nResult = pDevice->ConnectToDevice(pDevice->m_nDevIndex);
    } else {
        CloseNode(pDevice);
    }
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
