// SPDX-License-Identifier: MIT
// What the guest programs that use the library share: enumeration into a
// list of handles, the handle of a port's device, the byte pattern that
// fills and checks device memory and a device program's counters. Child
// processes come from the test support (tqtest::Spawn, tqtest::Reap).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "process.h"
#include "tqusb.h"
#include "vmtest.h"

namespace tqvm {

inline void OnDevice(void* context, int handle) {
    static_cast<std::vector<int>*>(context)->push_back(handle);
}

// Enumerates; the handles the callback saw.
inline std::vector<int> Enumerate(int* result = nullptr) {
    std::vector<int> handles;
    const int r = TqUSB_EnumAvailableDevice(&handles, OnDevice);
    if (result) *result = r;
    return handles;
}

// The handle whose slot holds the device on `port`, or 0.
inline int HandleOfPort(int port) {
    const int sg = SgOfPort(port);
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (DeviceHandleList[i].nHandle != 0 && DeviceHandleList[i].nSgIndex == sg) {
            return DeviceHandleList[i].nHandle;
        }
    }
    return 0;
}

// `n` bytes of a pseudo-random pattern of `seed`: every seed its own bytes.
inline void Fill(uint8_t* p, size_t n, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
    }
}

inline void Fill(std::vector<uint8_t>* v, uint32_t seed) {
    Fill(v->data(), v->size(), seed);
}

// One counter of the device program on `port` ("commands", "locks_granted" ...).
inline long long Stat(int port, const char* key) {
    return StatOf(DeviceControl(port, "stats"), key);
}

}  // namespace tqvm
