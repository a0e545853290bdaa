// SPDX-License-Identifier: MIT
// The library's one seam to the kernel: the Linux SCSI generic driver.
// Opening a node, its driver version, the list of nodes in sysfs, and one
// request with its whole outcome. Only sg.cpp includes <scsi/sg.h> and
// <sys/ioctl.h>; everything above this seam is policy.
#pragma once

#include <dirent.h>

#include "tqusb_sg_result.h"

// Direction of a request's data phase. kSgDirectionUnset leaves the
// driver's field at 0, as for a packet of no known direction.
enum SgDirection { kSgDirectionUnset, kSgFromDevice, kSgToDevice };

constexpr unsigned int kSgCdbLength = 16;
constexpr unsigned int kSgSenseLength = 32;

// The outcome of one request, each part apart.
struct SgResult {
    bool bCompleted;         // the ioctl succeeded: the driver carried the request out
    unsigned char nStatus;   // SCSI status
    unsigned char nMasked;   // masked_status
    unsigned int nHost;      // host_status
    unsigned int nDriver;    // driver_status
    int nResid;              // bytes of the data phase that did not move
    unsigned int nSenseLen;  // sense bytes written (sb_len_wr, at most kSgSenseLength)
    unsigned char sense[kSgSenseLength];
};

// The category of the outcome (common/tqusb_sg_result.h).
inline tqhost::SgCategory SgCategoryOf(const SgResult& r) {
    return tqhost::SgCategoryOf(r.bCompleted, r.nStatus, r.nMasked, r.nHost, r.nDriver);
}

// Opens /dev/sgN read-write, close-on-exec and without waiting, never at
// descriptor 0, 1 or 2: a process started with a standard stream closed
// would otherwise write its output into the device node. -1 when the node
// cannot be opened, with errno: EBUSY when another process holds it with
// O_EXCL.
int SgOpen(const char* pszPath);

// True when the node's driver answers SG_GET_VERSION_NUM with nLowest or
// more.
bool SgVersionOk(int fd, int nLowest);

// Lists the directory with scandir and the filter, and frees the list; the
// filter's side effects are the result. False when it cannot be listed.
bool SgScan(const char* pszDir, int (*pFilter)(const struct dirent*));

// One SG_IO request with a 16-byte command block and at most one data
// phase, straight to or from pBuffer. The result says whether the ioctl
// succeeded and, if so, how the command ended.
void SgSubmit(int fd, const unsigned char cdb[kSgCdbLength], SgDirection eDirection, void* pBuffer,
              unsigned int nLength, unsigned int nTimeoutMs, SgResult* pResult);
