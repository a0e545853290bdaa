// SPDX-License-Identifier: MIT
// The names by which a device is found on the host: the sg entries of
// /sys/class/scsi_generic and the name of a device's semaphore. Header
// only, so that the simulator's control and the tool follow the library's
// rule to the letter instead of writing it again; nothing here is exported.
#pragma once

#include <stdlib.h>
#include <string.h>

namespace tqnames {

constexpr int kSgIndexCount = 8192;  // sg0 .. sg8191
// "TQUSB_EVENT_%2F" and its terminating zero.
constexpr size_t kEventNameSize = 16;

// The index of an entry "sg<number>" with a number from 0 to 8191, or -1.
// Names that begin with sg and a number are accepted whatever follows.
// strtol, unlike a scanf conversion, has defined results for numbers that
// do not fit: they saturate and fail the range test.
inline int SgEntryIndex(const char* pszName) {
    if (pszName[0] != 's' || pszName[1] != 'g') {
        return -1;
    }
    char* end = nullptr;
    long n = strtol(pszName + 2, &end, 10);
    if (end == pszName + 2 || n < 0 || n >= kSgIndexCount) {
        return -1;
    }
    return static_cast<int>(n);
}

// The semaphore name of sg index N: "TQUSB_EVENT_" and the character of the
// low 8 bits of 64 + N (sg1 "TQUSB_EVENT_A", sg27 "TQUSB_EVENT_["). Where
// that code is zero (sg192, sg448, ...) the name ends after the prefix. A
// '/' (sg239, sg495, ...) cannot stand in a semaphore name; those indexes
// use "TQUSB_EVENT_%2F". `pszName` holds kEventNameSize bytes.
inline void EventName(int nSgIndex, char* pszName) {
    static const char kPrefix[] = "TQUSB_EVENT_";
    memcpy(pszName, kPrefix, sizeof(kPrefix));
    char c =
        static_cast<char>(static_cast<unsigned char>(64u + static_cast<unsigned int>(nSgIndex)));
    if (c == '/') {
        memcpy(pszName + sizeof(kPrefix) - 1, "%2F", 4);
    } else {
        pszName[sizeof(kPrefix) - 1] = c;
        pszName[sizeof(kPrefix)] = '\0';
    }
}

}  // namespace tqnames
