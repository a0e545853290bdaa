// SPDX-License-Identifier: MIT
// Internal declarations shared by the library's subsystems. Nothing here is
// exported: the build hides every symbol that the public header does not
// mark with TQUSB_API.
#pragma once

#include "tqusb_host.h"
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
constexpr int kSgIndexCount = tqhost::kSgIndexCount;

// The handle rule of the C functions: the slot's object, or null for a
// handle outside 1 to MAX_DEVICES.
inline TqUSB* DeviceForHandle(int nHandle) {
    if (nHandle < 1 || nHandle > MAX_DEVICES) {
        return nullptr;
    }
    return &DeviceHandleList[nHandle - 1].Device;
}
