// SPDX-License-Identifier: MIT
// The sg entries of /sys/class/scsi_generic, as enumeration and the
// rescan see them (src/connect/scan.cpp).
#pragma once

#include <dirent.h>

#include "internal.h"

using tqhost::kSgClassDir;  // "/sys/class/scsi_generic"

// Present sg indexes of the last directory scan (1 = an entry sgN was seen).
extern int SgDeviceTable[kSgIndexCount];
int FilterSgEntry(const struct dirent* pEntry);
// Clears SgDeviceTable and lists the class directory into it. Returns
// false when the directory cannot be listed.
bool ScanSgDirectory();
