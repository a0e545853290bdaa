// SPDX-License-Identifier: MIT
// The list of sg nodes in /sys/class/scsi_generic.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "connect/names.h"
#include "frame/internal.h"

const char kSgClassDir[] = "/sys/class/scsi_generic";
int SgDeviceTable[kSgIndexCount];

// scandir filter: marks every entry "sg<number>" with a number from 0 to
// 8191 (tqnames::SgEntryIndex).
int FilterSgEntry(const struct dirent* pEntry) {
    int n = tqnames::SgEntryIndex(pEntry->d_name);
    if (n < 0) {
        return 0;
    }
    SgDeviceTable[n] = 1;
    return 1;
}

bool ScanSgDirectory() {
    memset(SgDeviceTable, 0, sizeof(SgDeviceTable));
    struct dirent** ppList = nullptr;
    int nCount = scandir(kSgClassDir, &ppList, FilterSgEntry, nullptr);
    if (nCount < 0) {
        return false;
    }
    // Only the table is used; the order of the entries does not matter.
    for (int i = 0; i < nCount; ++i) {
        free(ppList[i]);
    }
    free(ppList);
    return true;
}

int OpenSgNode(const char* pszPath) {
    int fd = open(pszPath, O_RDWR | O_CLOEXEC);
    if (fd >= 0 && fd <= 2) {
        int nMoved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = nMoved;
    }
    return fd;
}
