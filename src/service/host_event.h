// SPDX-License-Identifier: MIT
// The device semaphore shared by every process of the host.
//
// It lives in the file /dev/shm/sem.NAME, where glibc keeps its named
// semaphores, in the layout of the 32-bit x86 glibc sem_t, which both our
// builds use. So a 32-bit program that calls sem_open, sem_timedwait and
// sem_post on the name, and our 32-bit and 64-bit builds, all see one
// value and wait on one futex word. (The 64-bit glibc sem_t has another
// layout: a 64-bit program must not open these names with sem_open.)
//
// Bytes 16 to 31 are our own: the holder of the semaphore (pid and process
// start time, so that a reused pid is not taken for the holder) and a
// count of takes. They let a waiter tell a holder that died from one that
// is only slow, so that a forced open never runs beside a living service.
// A file of 16 bytes (made by a glibc peer) is grown to 32 on open.
#pragma once

#include <semaphore.h>
#include <stdint.h>

struct HostEventRecord {
    uint32_t nValue;          // count << 1, bit 0: a waiter may sleep on the word
    int32_t nPrivate;         // futex flags of glibc peers: 128 = shared futex
    uint32_t nForced;         // glibc's pad, unused there: forced opens so far
    uint32_t nWaiters;        // processes inside a blocking wait
    uint32_t nHolderPid;      // 0 = no holder recorded
    uint32_t nTakes;          // one more at every take and every forced open
    uint32_t nHolderStartLo;  // start time of the holder, clock ticks
    uint32_t nHolderStartHi;  // after boot (field 22 of /proc/PID/stat)
};
static_assert(sizeof(HostEventRecord) == 32, "the shared record has 32 bytes");

// What a waiter saw at its last check for a holder that is gone.
struct HostEventWatch {
    uint32_t nTakes;
};

// Path of the file of semaphore name `pszName`; false when it does not fit.
bool HostEventPath(const char* pszName, char* pszPath, unsigned int nSize);

// Opens the semaphore of the name, or creates it with value 1 and mode 0666
// when it does not exist yet. Null when neither works.
sem_t* HostEventOpen(const char* pszName);
void HostEventClose(sem_t* pEvent);

// One wait of at most 100 ms (monotonic clock). True: the semaphore is
// taken and this process is recorded as its holder.
bool HostEventWait(sem_t* pEvent);

// The holder gives the semaphore back: its record is cleared and the value
// goes from 0 to 1. A value that is already 1 stays 1.
void HostEventRelease(sem_t* pEvent);

// Current value (0 or 1 in normal use).
int HostEventValue(sem_t* pEvent);

// A waiter starts watching before its first wait.
void HostEventWatchStart(sem_t* pEvent, HostEventWatch* pWatch);

// True when the semaphore is taken, no take happened since the watcher's
// last check, and its holder is no longer running (or no holder is
// recorded: a process of another implementation, or one that died between
// taking and recording). Updates the watch.
bool HostEventHolderGone(sem_t* pEvent, HostEventWatch* pWatch);

// Takes a semaphore whose holder is gone without lowering the value: only
// one waiter wins, and only while nothing was taken since its last check.
// The winner is the holder from then on; its release brings the value
// back to 1.
bool HostEventClaim(sem_t* pEvent, HostEventWatch* pWatch);
