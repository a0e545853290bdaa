// SPDX-License-Identifier: MIT
// Enumeration: finds the supported devices among the sg nodes and gives
// each the lowest free handle of the table.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/commands.h"
#include "connect/scan.h"
#include "internal.h"
#include "os/sg.h"
#include "tqusb_sg_place.h"

// Walks the sg indexes found by a fresh directory scan in ascending order, opens each node, checks
// the driver and sends the tag query on a descriptor of its own. A node whose tag matches gets a
// handle, which goes to an internal callback whose return value decides whether the walk goes on.
// The two exported functions differ only in that callback: one passes each handle to the
// application, the other keeps the first and stops. Both hand data over through these globals, set
// before the walk starts.
void* pExternalClass;
void (*pExternalCallback)(void*, int);
unsigned char nFirstDeviceHandle;

namespace {

constexpr int kLowestDriverVersion = 30000;
constexpr unsigned int kProbeTimeoutMs = 20000;

// The tag query on a node that no device object holds. Its own request:
// no object's time-out or link latch takes part. Only a request that the
// driver did not carry out ends the probe; otherwise the tag decides, and
// the host status is named in the trace.
bool ProbeTag(int fd, unsigned char tag[kTagLength], unsigned int* pHostStatus) {
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_GET_TAG, 1, tag, kTagLength);
    unsigned char cdb[kSgCdbLength];
    BuildCdb(packet, cdb);
    SgResult result;
    SgSubmit(fd, cdb, kSgFromDevice, tag, kTagLength, kProbeTimeoutMs, &result);
    *pHostStatus = result.nHost;
    return SgCategoryOf(result) != tqhost::kSgOsError;
}

}  // namespace

// The handles of the C functions: enumeration gives each supported device
// the lowest free slot of DeviceHandleList (handle = slot + 1), in the
// order of the sg indexes, and clears them all before it lists again.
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

int TqUSB::EnumAvailableDevice(void* pContext, unsigned char (*pCallback)(void*, int)) {
    TQ_LOG(kLevelPublic, "=> EnumAvailableDevice");
    FlushDeviceHandleList();
    if (!ScanSgDirectory()) {
        TQ_LOG(kLevelPublic, " Path: %s has no device.", kSgClassDir);
        return 0;
    }

    int nMatches = 0;
    unsigned char bGoOn = 1;
    for (int n = 0; n < kSgIndexCount && bGoOn; ++n) {
        if (SgDeviceTable[n] != 1) {
            continue;
        }
        unsigned char dwTag[kTagLength] = {0, 0, 0, 0};
        char szPath[256];
        snprintf(szPath, sizeof(szPath), "/dev/sg%d", n);
        // Only a node on a USB mass-storage interface can be ours: any other
        // SCSI device is neither opened nor sent the vendor opcode. A node
        // that sysfs does not place is probed.
        if (tqhost::PlaceOfSg(n, nullptr, nullptr) == tqhost::kPlaceElsewhere) {
            TQ_LOG(kLevelPublic, "%s is not on a USB mass-storage interface, not probed", szPath);
            continue;
        }
        TQ_LOG(kLevelPublic, "Try open %s", szPath);
        int fd = SgOpen(szPath);
        if (fd < 0) {
            if (errno == EBUSY) {
                TQ_LOG(kLevelPublic, "%s is held exclusively by another process, passed over",
                       szPath);
            } else {
                TQ_LOG(kLevelPublic, "Open fail!!");
            }
            continue;
        }
        if (!SgVersionOk(fd, kLowestDriverVersion)) {
            TQ_LOG(kLevelPublic, "%s is not an sg device, or old sg driver", szPath);
            close(fd);
            continue;
        }
        TQ_LOG(kLevelPublic, "send control to check device is TQ40517 chip");
        unsigned int nHostStatus = 0;
        if (!ProbeTag(fd, dwTag, &nHostStatus)) {
            TQ_LOG(kLevelPublic, "SG_IO ioctl error");
            close(fd);
            continue;
        }
        if (nHostStatus != 0) {
            TQ_LOG(kLevelPublic, " error occured , host_status = %d",
                   static_cast<int>(nHostStatus));
        } else {
            TQ_LOG(kLevelPublic, " dwTag = %d", static_cast<int>(LoadLe32(dwTag)));
        }
        if (pCallback != nullptr && memcmp(dwTag, kDeviceTag, kTagLength) == 0) {
            ++nMatches;
            int nHandle = 0;
            if (AddInfoToDeviceHandleList(n, &nHandle)) {
                TQ_LOG(kLevelPublic, "Match ************** do call back");
                bGoOn = pCallback(pContext, nHandle);
            } else {
                TQ_LOG(kLevelPublic, "Device is more than MAX_DEVICES 26");
            }
        } else {
            TQ_LOG(kLevelPublic, " Not match!");
        }
        close(fd);
    }

    int nResult = nMatches != 0 ? 1 : 0;
    TQ_LOG(kLevelPublic, "<= EnumAvailableDevice = %d", nResult);
    return nResult;
}

// Returns 1 in every case, since the application's callback has no result with which to stop the
// walk.
unsigned char ForwardToExternalCallback(void* /*pContext*/, int nHandle) {
    if (pExternalCallback != nullptr) {
        pExternalCallback(pExternalClass, nHandle);
    }
    return 1;
}

// Returning 0 stops the walk at the first device that got a handle.
unsigned char StoreFirstHandle(void* /*pContext*/, int nHandle) {
    nFirstDeviceHandle = static_cast<unsigned char>(nHandle);
    return 0;
}

extern "C" {

// With a null pCallback the walk still runs, because the forwarder itself is not null: handles are
// given out and matches reported.
int TqUSB_EnumAvailableDevice(void* pContext, void (*pCallback)(void*, int)) {
    InitializeDbg();
    pExternalClass = pContext;
    pExternalCallback = pCallback;
    return TqUSB::EnumAvailableDevice(pContext, ForwardToExternalCallback);
}

int TqUSB_GetFirstAvailableDevice(void) {
    // Handles start at 1, so 0 left in place means that no device was found.
    nFirstDeviceHandle = 0;
    TqUSB::EnumAvailableDevice(nullptr, StoreFirstHandle);
    return nFirstDeviceHandle;
}

}  // extern "C"
