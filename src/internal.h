// SPDX-License-Identifier: MIT
// Internal declarations shared by the library's subsystems. Nothing here is
// exported: the build hides every symbol that the public header does not
// mark with TQUSB_API.
#pragma once

#include "tqusb.h"
#include "tqusb_host.h"
#include "trace/trace.h"

// SCSI generic nodes.
constexpr int kSgIndexCount = tqhost::kSgIndexCount;

// The handle rule of the C functions: the slot's object, or null for a
// handle outside 1 to MAX_DEVICES.
inline TqUSB* DeviceForHandle(int nHandle) {
    if (nHandle < 1 || nHandle > MAX_DEVICES) {
        return nullptr;
    }
    return &DeviceHandleList[nHandle - 1].Device;
}
