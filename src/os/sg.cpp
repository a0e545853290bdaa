// SPDX-License-Identifier: MIT
// The Linux SCSI generic driver, and nothing else of the kernel.
#include "os/sg.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int SgOpen(const char* pszPath) {
    // O_NONBLOCK: without it the sg driver lets an open sleep, with no time
    // limit and no signal from us, for as long as another process holds the
    // node with O_EXCL (and while the SCSI host is in error recovery); with
    // it such an open fails at once with EBUSY. SG_IO requests on the
    // descriptor wait for their command all the same: the flag only changes
    // the open and the driver's read() and write() interface, which the
    // library does not use.
    int fd = open(pszPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fd <= 2) {
        int nMoved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = nMoved;
    }
    return fd;
}

bool SgVersionOk(int fd, int nLowest) {
    int nVersion = 0;
    return ioctl(fd, SG_GET_VERSION_NUM, &nVersion) >= 0 && nVersion >= nLowest;
}

bool SgScan(const char* pszDir, int (*pFilter)(const struct dirent*)) {
    struct dirent** ppList = nullptr;
    int nCount = scandir(pszDir, &ppList, pFilter, nullptr);
    if (nCount < 0) {
        return false;
    }
    for (int i = 0; i < nCount; ++i) {
        free(ppList[i]);
    }
    free(ppList);
    return true;
}

void SgSubmit(int fd, const unsigned char cdb[kSgCdbLength], SgDirection eDirection, void* pBuffer,
              unsigned int nLength, unsigned int nTimeoutMs, SgResult* pResult) {
    memset(pResult, 0, sizeof(*pResult));
    sg_io_hdr_t io;
    memset(&io, 0, sizeof(io));
    io.interface_id = 'S';
    if (eDirection == kSgFromDevice) {
        io.dxfer_direction = SG_DXFER_FROM_DEV;
    } else if (eDirection == kSgToDevice) {
        io.dxfer_direction = SG_DXFER_TO_DEV;
    }
    io.cmd_len = kSgCdbLength;
    io.mx_sb_len = kSgSenseLength;
    io.dxfer_len = nLength;
    io.dxferp = pBuffer;
    io.cmdp = const_cast<unsigned char*>(cdb);
    io.sbp = pResult->sense;
    io.timeout = nTimeoutMs;
    if (ioctl(fd, SG_IO, &io) < 0) {
        return;
    }
    pResult->bCompleted = true;
    pResult->nStatus = io.status;
    pResult->nMasked = io.masked_status;
    pResult->nHost = io.host_status;
    pResult->nDriver = io.driver_status;
    pResult->nResid = io.resid;
    pResult->nSenseLen = io.sb_len_wr < kSgSenseLength ? io.sb_len_wr : kSgSenseLength;
}
