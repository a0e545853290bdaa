// SPDX-License-Identifier: MIT
// The identity of the device an object holds (src/connect/identity.cpp).
#pragma once

#include <stddef.h>

#include "tqusb.h"

constexpr size_t kMaxSerial = 256;
// The USB serial of the device behind sgN, from sysfs. False when sysfs
// shows none.
bool ReadUsbSerial(int nSgIndex, char* pszSerial, size_t nSize);
// Records the identity of sgN for the object after a successful connection.
void RememberDevice(const TqUSB* pDevice, int nSgIndex);
// Gives the object's record back; called by its destructor.
void ForgetDevice(const TqUSB* pDevice);
// The serial recorded at the object's last connection, or null.
const char* RememberedSerial(const TqUSB* pDevice);
// True when another connected object of this process holds sgN.
bool HeldByOtherObject(const TqUSB* pDevice, int nSgIndex);
