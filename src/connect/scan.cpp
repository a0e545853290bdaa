// SPDX-License-Identifier: MIT
// The list of sg nodes in /sys/class/scsi_generic.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "frame/internal.h"

const char kSgClassDir[] = "/sys/class/scsi_generic";
int SgDeviceTable[kSgIndexCount];

// scandir filter: marks every entry "sg<number>" with a number from 0 to
// 8191. Names that begin with sg and a number are accepted whatever follows.
int FilterSgEntry(const struct dirent* pEntry) {
    const char* name = pEntry->d_name;
    if (name[0] != 's' || name[1] != 'g') {
        return 0;
    }
    // strtol, unlike a scanf conversion, has defined results for numbers
    // that do not fit: they saturate and fail the range test below.
    char* end = nullptr;
    long n = strtol(name + 2, &end, 10);
    if (end == name + 2 || n < 0 || n >= kSgIndexCount) {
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
