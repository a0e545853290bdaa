// SPDX-License-Identifier: MIT
// The device object, the table of 26 device slots and the time-out
// accessors. Enumeration fills the slots (src/connect/enumerate.cpp).
#include "connect/connect.h"
#include "internal.h"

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

// What a connection set up goes with the object (src/connect/connect.cpp).
TqUSB::~TqUSB() {
    Disconnect(this);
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
