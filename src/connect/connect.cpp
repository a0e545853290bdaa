// SPDX-License-Identifier: MIT
// Connection of a device object to /dev/sgN and to the device's named
// semaphore, the liveness test, and the rescan.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/commands.h"
#include "frame/internal.h"
#include "service/host_event.h"

namespace {

const char kEventTemplate[] = "TQUSB_EVENT__";

// The last character of the template is replaced by the low 8 bits of
// 64 + N: sg1 gives "TQUSB_EVENT_A", sg27 "TQUSB_EVENT_[". Where that code
// is zero (sg192, sg448, ...) the name ends after the prefix. A '/'
// (sg239, sg495, ...) cannot stand in a semaphore name; those indexes use
// "TQUSB_EVENT_%2F".
void BuildEventName(int nSgIndex, char* pszName) {
    memcpy(pszName, kEventTemplate, sizeof(kEventTemplate));
    char c =
        static_cast<char>(static_cast<unsigned char>(64u + static_cast<unsigned int>(nSgIndex)));
    if (c == '/') {
        memcpy(pszName + sizeof(kEventTemplate) - 2, "%2F", 4);
    } else {
        pszName[sizeof(kEventTemplate) - 2] = c;
    }
}

void CloseNode(TqUSB* pDevice) {
    if (pDevice->m_hDevice != -1) {
        close(pDevice->m_hDevice);
        pDevice->m_hDevice = -1;
    }
}

// The tag query through the object's own transport: true when the
// transfer went through and the device answered "TQMB".
bool QueryTag(TqUSB* pDevice) {
    unsigned char tag[kTagLength] = {0, 0, 0, 0};
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_GET_TAG, 1, tag, kTagLength);
    return pDevice->xTransmitToDevice(kLevelPublic, &packet) != 0 &&
           memcmp(tag, kDeviceTag, kTagLength) == 0;
}

}  // namespace

unsigned char TqUSB::ConnectToDevice(int nSgIndex) {
    TQ_LOG(kLevelPublic, "=> ConnectToDevice");
    unsigned char nResult = 0;
    CloseNode(this);

    char szPath[256];
    snprintf(szPath, sizeof(szPath), "/dev/sg%d", nSgIndex);
    m_hDevice = OpenSgNode(szPath);
    if (m_hDevice < 0) {
        // The transport refuses every transfer on -1, so the tag query below
        // fails without a request.
        m_hDevice = -1;
    }

    if (QueryTag(this)) {
        if (nSgIndex != m_nDevIndex && m_hEvent != nullptr) {
            // Another device: close the old semaphore, keep its name alive.
            HostEventClose(m_hEvent);
            m_hEvent = nullptr;
        }
        if (m_hEvent == nullptr) {
            BuildEventName(nSgIndex, m_szEventName);
            m_hEvent = HostEventOpen(m_szEventName);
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
        for (int n = 0; n < kSgIndexCount; ++n) {
            if (SgDeviceTable[n] != 0 && ConnectToDevice(n)) {
                nResult = 1;
                break;
            }
        }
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
