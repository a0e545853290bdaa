// SPDX-License-Identifier: MIT
// What the three files of the host semaphore share: the handle and the
// steps each of them offers the others. Nothing outside src/os includes it.
#pragma once

#include <semaphore.h>
#include <stdint.h>

#include "tqusb_host.h"

// One device object's hold on a semaphore file.
struct HostEventHandle {
    bool bUsed;
    int nFd;       // the semaphore file; -1: not trusted, the node lock alone serves
    bool bQueued;  // nTicket is this handle's place in the queue
    uint32_t nTicket;
    int nNodeFd;         // the node lock is held on this descriptor; -1: not held
    bool bHolderLocked;  // the holder lock of the file is held
    bool bHeld;          // the service is this object's
    bool bSuspect;       // the place nSuspect seemed to have no living waiter
    uint32_t nSuspect;   // since nSuspectSince (monotonic ns)
    long long nSuspectSince;
    uint32_t nWatchTakes;    // nTakes of the record at the last idle check
    uint32_t nStaleWaiters;  // nWaiters when giving way found no other waiter taking the token
};

inline HostEventHandle* HandleOf(sem_t* pEvent) {
    return reinterpret_cast<HostEventHandle*>(pEvent);
}

// ---- host_event_file.cpp --------------------------------------------

// The record, mapped for the length of one step; null when the file no
// longer has its size (someone shrank it): the handle then goes on with the
// node lock alone.
tqhost::EventRecord* MapRecord(HostEventHandle* pHandle);
void UnmapRecord(tqhost::EventRecord* pRecord);
// Whether the file still has the record's size: asked after every sleep of
// a step, before the mapping is touched again.
bool RecordIntact(int fd);

long long MonotonicNs();

// Open file description locks of one byte, never blocking. Lock: true when
// taken (or already held by this description). HeldElsewhere: true when
// another description holds it.
bool LockByte(int fd, long long nOffset);
// Like LockByte; true only when another description holds the byte (not
// for other errors, such as a descriptor that cannot be locked at all).
bool LockHeldElsewhere(int fd, long long nOffset, bool* pbTaken);
void UnlockByte(int fd, long long nOffset);
bool HeldElsewhere(int fd, long long nOffset);

// ---- host_event_wait.cpp --------------------------------------------

// Takes every token there is, leaving the count at 0. False when there was
// none.
bool TakeTokens(tqhost::EventRecord* pRecord);
// Waits as glibc's sem_timedwait does, until a token is there (taken, as
// TakeTokens does: true) or the deadline passes (false). fd is the file's,
// to see that it kept its size after each sleep.
bool WaitForTokens(tqhost::EventRecord* pRecord, long long nDeadlineNs, int fd);
// Gives a token back: the count goes from 0 to 1 and a sleeper is woken. A
// count that is already 1 or more stays as it is.
void PostToken(tqhost::EventRecord* pRecord);
// Sleeps on the value word while it holds nValue, until the deadline.
void SleepOnValue(tqhost::EventRecord* pRecord, uint32_t nValue, long long nDeadlineNs);

// The futex calls on a word of the shared record.
int FutexWaitUntil(uint32_t* pWord, uint32_t nExpected, long long nDeadlineNs, uint32_t nBits);
void FutexWakeBits(uint32_t* pWord, int nCount, uint32_t nBits);
