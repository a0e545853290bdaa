// SPDX-License-Identifier: MIT
// Enumeration: finds the supported devices among the sg nodes and gives
// each the lowest free handle.
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "channel/commands.h"
#include "frame/internal.h"

void* pExternalClass;
void (*pExternalCallback)(void*, int);
unsigned char nFirstDeviceHandle;

namespace {

constexpr int kLowestDriverVersion = 30000;
constexpr unsigned int kProbeTimeoutMs = 20000;

// The tag query on a node that no device object holds. Its own request:
// no object's time-out or link latch takes part.
bool ProbeTag(int fd, unsigned char tag[kTagLength], unsigned char* pHostStatus) {
    unsigned char cdb[16] = {
        OPCODE_SERVICE,      0x07, 0, 0, 0, 0, 0, 0, 0, kTagLength, CMD_GET_TAG.group,
        CMD_GET_TAG.command, 0,    0, 0, 0};
    unsigned char sense[32];
    sg_io_hdr_t io;
    memset(&io, 0, sizeof(io));
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof(cdb);
    io.mx_sb_len = sizeof(sense);
    io.dxfer_len = kTagLength;
    io.dxferp = tag;
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = kProbeTimeoutMs;
    if (ioctl(fd, SG_IO, &io) < 0) {
        return false;
    }
    *pHostStatus = static_cast<unsigned char>(io.host_status);
    return true;
}

}  // namespace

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
        TQ_LOG(kLevelPublic, "Try open %s", szPath);
        int fd = OpenSgNode(szPath);
        if (fd < 0) {
            TQ_LOG(kLevelPublic, "Open fail!!");
            continue;
        }
        int nVersion = 0;
        if (ioctl(fd, SG_GET_VERSION_NUM, &nVersion) < 0 || nVersion < kLowestDriverVersion) {
            TQ_LOG(kLevelPublic, "%s is not an sg device, or old sg driver", szPath);
            close(fd);
            continue;
        }
        TQ_LOG(kLevelPublic, "send control to check device is TQ40517 chip");
        unsigned char nHostStatus = 0;
        if (!ProbeTag(fd, dwTag, &nHostStatus)) {
            TQ_LOG(kLevelPublic, "SG_IO ioctl error");
            close(fd);
            continue;
        }
        if (nHostStatus != 0) {
            TQ_LOG(kLevelPublic, " error occured , host_status = %d", nHostStatus);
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

unsigned char ForwardToExternalCallback(void* /*pContext*/, int nHandle) {
    if (pExternalCallback != nullptr) {
        pExternalCallback(pExternalClass, nHandle);
    }
    return 1;
}

unsigned char StoreFirstHandle(void* /*pContext*/, int nHandle) {
    nFirstDeviceHandle = static_cast<unsigned char>(nHandle);
    return 0;
}

extern "C" {

int TqUSB_EnumAvailableDevice(void* pContext, void (*pCallback)(void*, int)) {
    InitializeDbg();
    pExternalClass = pContext;
    pExternalCallback = pCallback;
    return TqUSB::EnumAvailableDevice(pContext, ForwardToExternalCallback);
}

int TqUSB_GetFirstAvailableDevice(void) {
    nFirstDeviceHandle = 0;
    TqUSB::EnumAvailableDevice(nullptr, StoreFirstHandle);
    return nFirstDeviceHandle;
}

}  // extern "C"
