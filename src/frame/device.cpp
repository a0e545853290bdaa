// SPDX-License-Identifier: MIT
// The device object, the table of 26 device slots and the time-out
// accessors.
#include <string.h>
#include <unistd.h>

#include "connect/identity.h"
#include "internal.h"
#include "os/host_event.h"

// Constructed in slot order by the library's static initialisation; the
// runtime destroys the array in reverse slot order when the library is
// unloaded or the process ends.
_DEVICE_HANDLE_INFO DeviceHandleList[MAX_DEVICES];

TqUSB::TqUSB()
    : m_nDevIndex(-1),
      m_hDevice(-1),
      m_hEvent(nullptr),
      m_nTimeOut(15),
      m_bOkLastDevCtrl(1),
      m_szEventName() {}

// The semaphore's name stays: removing it would let a process that
// connects later create a second semaphore beside the one that the
// running processes share.
TqUSB::~TqUSB() {
    ForgetDevice(this);
    if (m_hEvent != nullptr) {
        HostEventClose(m_hEvent);
        memset(m_szEventName, 0, sizeof(m_szEventName));
    }
    if (m_hDevice != -1) {
        close(m_hDevice);
    }
}

unsigned char TqUSB::AddInfoToDeviceHandleList(int nSgIndex, int* pnHandle) {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (DeviceHandleList[i].nHandle == 0) {
            DeviceHandleList[i].nHandle = i + 1;
            DeviceHandleList[i].nSgIndex = nSgIndex;
            *pnHandle = i + 1;
            return 1;
        }
    }
    return 0;
}

void TqUSB::FlushDeviceHandleList() {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        DeviceHandleList[i].nHandle = 0;
        DeviceHandleList[i].nSgIndex = 0;
    }
}

int TqUSB::FindInHandleList(int nHandle) {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (DeviceHandleList[i].nHandle == nHandle) {
            return DeviceHandleList[i].nSgIndex;
        }
    }
    return 0;
}

int TqUSB::Cfg_DeviceTimeOutGet() {
    TQ_LOG(kLevelPublic, "   Cfg_DeviceTimeOutGet = %d", m_nTimeOut);
    return m_nTimeOut;
}

int TqUSB::Cfg_DeviceTimeOutSet(unsigned int nSeconds) {
    // Stored unchanged: values above INT_MAX read back as negative numbers
    // (two's complement conversion), and the transport multiplies in
    // unsigned 32-bit arithmetic.
    m_nTimeOut = static_cast<int>(nSeconds);
    TQ_LOG(kLevelPublic, "   Cfg_DeviceTimeOutSet = %d", m_nTimeOut);
    return 1;
}

extern "C" {

int TqUSB_Cfg_DeviceTimeOutGet(int nHandle) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->Cfg_DeviceTimeOutGet() : 0;
}

int TqUSB_Cfg_DeviceTimeOutSet(int nHandle, unsigned int nSeconds) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->Cfg_DeviceTimeOutSet(nSeconds) : 0;
}

}  // extern "C"
