// SPDX-License-Identifier: MIT
// What every process of a host that uses these devices must compute alike:
// the sg entries of /sys/class/scsi_generic, the name and file of a
// device's semaphore, the layout of that file, and the byte ranges that
// holders and waiters lock in it.
//
// Header only and not installed. The library, the tool, the simulator's
// control and the system tier's guest programs include it, so that none of
// them writes a rule of its own; tests pin it with literal tables.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tqhost {

// ---- sg nodes -------------------------------------------------------

constexpr int kSgIndexCount = 8192;  // sg0 .. sg8191

// The class directory that lists them, one entry "sgN" per node.
constexpr char kSgClassDir[] = "/sys/class/scsi_generic";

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

// ---- the semaphore's name and file ----------------------------------

// "TQUSB_EVENT_%2F" and its terminating zero.
constexpr size_t kEventNameSize = 16;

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

// glibc keeps a named semaphore in this file, and so does the library.
constexpr char kEventDir[] = "/dev/shm";
constexpr char kEventFilePrefix[] = "sem.";

// The file of semaphore name `pszName` ("/dev/shm/sem.NAME"); false when
// it does not fit or the name is not a single path component.
inline bool EventPath(const char* pszName, char* pszPath, size_t nSize) {
    int n = snprintf(pszPath, nSize, "%s/%s%s", kEventDir, kEventFilePrefix, pszName);
    return n > 0 && static_cast<size_t>(n) < nSize && pszName[0] != '\0' &&
           strchr(pszName, '/') == nullptr;
}

// ---- the record in the file -----------------------------------------
//
// Bytes 0 to 15 are the 32-bit x86 glibc sem_t, so that a 32-bit program
// that calls sem_open, sem_wait and sem_post on the name shares the value
// and the futex word with the library of both word sizes. (The 64-bit
// glibc sem_t has another layout: a 64-bit program must not open these
// names with sem_open.) The rest is the library's own; a shorter file made
// by a glibc peer or an older library is grown with zeros, which is the
// state "no holder recorded, nobody queued".
struct EventRecord {
    uint32_t nValue;          // count << 1, bit 0: a waiter may sleep on the word
    int32_t nPrivate;         // futex flags of glibc peers: 128 = shared futex
    uint32_t nForced;         // glibc's pad, unused there: forced opens so far
    uint32_t nWaiters;        // glibc's count of registered waiters
    uint32_t nHolderPid;      // 0 = no holder recorded
    uint32_t nTakes;          // one more at every take and every forced open
    uint32_t nHolderStartLo;  // start time of the holder, clock ticks
    uint32_t nHolderStartHi;  // after boot (field 22 of /proc/PID/stat)
    uint32_t nNextTicket;     // the next waiter's place in the queue
    uint32_t nServing;        // the place that may hold the service now
    uint32_t nLockedHolder;   // = nHolderPid while that holder keeps the holder lock
    uint32_t nReserved[5];
};
static_assert(sizeof(EventRecord) == 64, "the record has 64 bytes");
static_assert(offsetof(EventRecord, nWaiters) == 12, "glibc's sem_t ends at byte 16");
static_assert(offsetof(EventRecord, nHolderPid) == 16, "the older record starts at byte 16");
static_assert(offsetof(EventRecord, nNextTicket) == 32, "the queue follows the older record");

constexpr uint32_t kValueOne = 2u;     // a count of 1 in the value word
constexpr uint32_t kWaiterBit = 1u;    // set by a waiter before it sleeps
constexpr int32_t kSharedFutex = 128;  // glibc's nPrivate of a process-shared semaphore
constexpr size_t kGlibcSize = 16;      // sizeof(sem_t) of 32-bit glibc
constexpr size_t kRecordSize = sizeof(EventRecord);

inline unsigned int EventCount(uint32_t nValue) {
    return nValue >> 1;
}

// Reads the record of the semaphore file at pszPath without taking part in
// it (a snapshot for a reader such as tqusb list). Bytes the file does not
// have read as 0. False when it is not a file of at least glibc's 16 bytes.
inline bool ReadEventFile(const char* pszPath, EventRecord* pRecord) {
    memset(pRecord, 0, sizeof(*pRecord));
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    ssize_t n = pread(fd, pRecord, sizeof(*pRecord), 0);
    close(fd);
    return n >= static_cast<ssize_t>(kGlibcSize);
}

// ---- the locks ------------------------------------------------------
//
// Open file description locks (F_OFD_SETLK), which the kernel drops when
// their holder's descriptor goes, however the process ends and whatever its
// pid namespace or the mount options of /proc:
// - the holder lock, byte 0 of the semaphore file, while a process of the
//   library holds the service;
// - a queue lock per waiter, one byte at kQueueLockBase + (ticket mod
//   kQueueSlots) of the semaphore file, from taking a place in the queue
//   until the service is given back;
// - the node lock, byte 0 of the device node, while the service is held:
//   only those who can open the device can take it.
// The ranges lie beyond the end of the file; a lock there needs no bytes.
constexpr long long kHolderLockOffset = 0;
constexpr long long kNodeLockOffset = 0;
constexpr long long kQueueLockBase = 1LL << 20;
constexpr uint32_t kQueueSlots = 1u << 16;

inline long long QueueLockOffset(uint32_t nTicket) {
    return kQueueLockBase + static_cast<long long>(nTicket % kQueueSlots);
}

}  // namespace tqhost
