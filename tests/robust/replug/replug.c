/* SPDX-License-Identifier: MIT */
/*
 * An application of the C interface that lives through an unplug: it reads,
 * writes and calls a device function in a loop while the device goes away
 * and comes back (the scenario decides when, and at which sg index). A
 * failed operation is allowed; then it enumerates and connects again until
 * the device answers, and carries on with the same handle. Every result
 * that reads as success is checked byte for byte against what the program
 * knows is in device memory. Exit status 0 only when no result was wrong,
 * at least one operation failed and the program recovered from it.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tqusb.h"

enum { kBase = 0x00400000, kSpan = 0x20000, kOperations = 600, kEcho = 0x10000100 };

static uint8_t shadow[kSpan];
static uint8_t known[kSpan];
static uint8_t buffer[kSpan];
static uint64_t rng = 0x2026121821u;
static int handle;

static uint32_t Next(uint32_t below) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (uint32_t)(rng % below);
}

static void Found(void* context, int found) {
    (void)context;
    if (handle == 0) {
        handle = found;
    }
}

/* Enumerates and connects until the device answers again, for 10 s at most. */
static int Recover(void) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        handle = 0;
        if (TqUSB_EnumAvailableDevice(NULL, Found) == 1 && handle != 0 &&
            TqUSB_ConnectToDevice(handle) == 1 && TqUSB_ConnectIsAvailable(handle) == 1) {
            return 1;
        }
        usleep(20000);
    }
    return 0;
}

static int CheckRead(uint32_t offset, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (known[offset + i] && buffer[i] != shadow[offset + i]) {
            fprintf(stderr, "replug: wrong byte at 0x%08x: 0x%02x, not 0x%02x\n",
                    (unsigned)(kBase + offset + i), buffer[i], shadow[offset + i]);
            return 0;
        }
    }
    return 1;
}

int main(void) {
    int failed = 0, recovered = 0, checked = 0;
    if (!Recover()) {
        fprintf(stderr, "replug: no device at the start\n");
        return 2;
    }
    for (int op = 0; op < kOperations; ++op) {
        uint32_t offset = Next(kSpan);
        uint32_t length = 1 + Next(kSpan - offset < 0x11000 ? kSpan - offset : 0x11000);
        int ok;
        switch (Next(3)) {
            case 0:
                for (uint32_t i = 0; i < length; ++i) {
                    buffer[i] = (uint8_t)Next(256);
                }
                ok = TqUSB_MemoryWrite(handle, kBase + offset, length, buffer);
                if (ok) {
                    memcpy(shadow + offset, buffer, length);
                    memset(known + offset, 1, length);
                } else {
                    /* A leading part of the span may have been stored. */
                    memset(known + offset, 0, length);
                }
                break;
            case 1:
                memset(buffer, 0xEE, length);
                ok = TqUSB_MemoryRead(handle, kBase + offset, length, buffer);
                if (ok && !CheckRead(offset, length)) {
                    return 1;
                }
                break;
            default: {
                uint8_t arg[64], sent[64];
                for (unsigned i = 0; i < sizeof(arg); ++i) {
                    arg[i] = sent[i] = (uint8_t)Next(256);
                }
                ok = TqUSB_Call(handle, kEcho, arg, sizeof(arg));
                if (ok && memcmp(arg, sent, sizeof(arg)) != 0) {
                    fprintf(stderr, "replug: the echo call returned other bytes\n");
                    return 1;
                }
                break;
            }
        }
        checked += ok;
        if (!ok) {
            ++failed;
            if (!Recover()) {
                fprintf(stderr, "replug: the device did not come back after operation %d\n", op);
                return 1;
            }
            ++recovered;
        }
    }
    memset(buffer, 0xEE, kSpan);
    if (TqUSB_MemoryRead(handle, kBase, kSpan, buffer) != 1 || !CheckRead(0, kSpan)) {
        fprintf(stderr, "replug: the final read of the whole span failed or was wrong\n");
        return 1;
    }
    printf("replug: %d operations, %d succeeded and were right, %d failed, %d recoveries\n",
           kOperations, checked, failed, recovered);
    if (failed == 0 || recovered == 0) {
        fprintf(stderr, "replug: the device never went away; the scenario did not fire\n");
        return 1;
    }
    return 0;
}
