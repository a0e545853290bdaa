// SPDX-License-Identifier: MIT
// The list of sg nodes in /sys/class/scsi_generic.
#include "connect/scan.h"

#include <string.h>

#include "internal.h"
#include "os/sg.h"

int SgDeviceTable[kSgIndexCount];

// scandir filter: marks every entry "sg<number>" with a number from 0 to
// 8191 (tqhost::SgEntryIndex).
int FilterSgEntry(const struct dirent* pEntry) {
    int n = tqhost::SgEntryIndex(pEntry->d_name);
    if (n < 0) {
        return 0;
    }
    SgDeviceTable[n] = 1;
    return 1;
}

bool ScanSgDirectory() {
    memset(SgDeviceTable, 0, sizeof(SgDeviceTable));
    // Only the table is used; the order of the entries does not matter.
    return SgScan(kSgClassDir, FilterSgEntry);
}
