// SPDX-License-Identifier: MIT
// Internal declarations shared by the library's subsystems. Nothing here is
// exported: the build hides every symbol that the public header does not
// mark with TQUSB_API.
#pragma once

#include <dirent.h>
#include <stddef.h>

#include "connect/names.h"
#include "tqusb.h"

// Trace call site: one byte test while the trace is off, and no argument
// is formatted.
#define TQ_LOG(level, ...)                       \
    do {                                         \
        if (WriteDbgLog) {                       \
            WriteDebugLog((level), __VA_ARGS__); \
        }                                        \
    } while (0)

// Nesting levels of the trace.
constexpr unsigned char kLevelPublic = 0;
constexpr unsigned char kLevelService = 1;
constexpr unsigned char kLevelQuery = 2;

// SCSI generic nodes.
constexpr int kSgIndexCount = tqnames::kSgIndexCount;
extern const char kSgClassDir[];  // "/sys/class/scsi_generic"

// Present sg indexes of the last directory scan (1 = an entry sgN was seen).
extern int SgDeviceTable[kSgIndexCount];
int FilterSgEntry(const struct dirent* pEntry);
// Clears SgDeviceTable and lists the class directory into it. Returns
// false when the directory cannot be listed.
bool ScanSgDirectory();

// Enumeration callbacks behind the two C functions.
extern void (*pExternalCallback)(void*, int);
extern unsigned char nFirstDeviceHandle;
unsigned char ForwardToExternalCallback(void* pContext, int nHandle);
unsigned char StoreFirstHandle(void* pContext, int nHandle);

// The handle rule of the C functions: the slot's object, or null for a
// handle outside 1 to MAX_DEVICES.
inline TqUSB* DeviceForHandle(int nHandle) {
    if (nHandle < 1 || nHandle > MAX_DEVICES) {
        return nullptr;
    }
    return &DeviceHandleList[nHandle - 1].Device;
}

// One request through SG_IO with its whole outcome judged: true when the
// driver carried it out, the command ended with GOOD status and no host or
// driver error, and every byte of the data phase moved. A failed ioctl
// clears the link latch; the latch is not otherwise looked at, so the
// connection's own tag query works with the latch down.
bool TransmitRequest(TqUSB* pDevice, unsigned char nLevel, TqUSB::_TRANSMIT_PACKET* pPacket);

// Identity of the device an object holds (src/connect/identity.cpp).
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
