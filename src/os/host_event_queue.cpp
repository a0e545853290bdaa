// SPDX-License-Identifier: MIT
// Who holds the service, and in which order the waiters get it.
//
// Three things decide it, each for its own reason:
// - The queue (nNextTicket, nServing in the record): every waiter of the
//   library takes a place and waits for its turn, so that waiters are served
//   in the order they came and a holder that gives the service back cannot
//   take it straight again while others wait. A waiter keeps a lock on the
//   byte of its place; a place whose byte nobody locks for a while belongs
//   to a waiter that died, and the others pass it by.
// - The locks: at its turn a waiter takes the node lock (byte 0 of the
//   device node) and the holder lock (byte 0 of the file). The kernel lets
//   one description hold each and drops them when the holder's descriptors
//   go, however it ended: they are what keeps two processes of the library
//   from holding one service, whatever the file holds, and what tells a
//   waiter whether the holder still lives, whatever its pid namespace or
//   the mount options of /proc.
// - The token of the value word, as a 32-bit glibc peer takes it with
//   sem_wait: so that such a peer and the library never hold the service at
//   once. A peer that waits in sem_wait when a turn comes gets the token
//   first, so that the library's steady hand-over never starves it.
//
// The pid and start time beside the token are written for programs that
// read them (tqusb list; the first version of the library, which judged a
// holder by them). The library itself never trusts a pid from the file.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "handover.h"
#include "os/host_event.h"
#include "os/host_event_internal.h"

using tqhost::EventRecord;

namespace {

uint32_t Load(uint32_t* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void Store(uint32_t* p, uint32_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// The bit of a place in the futex bitset of nServing: a hand-over wakes the
// next place's waiters, not all of them.
uint32_t PlaceBit(uint32_t nTicket) {
    return 1u << (nTicket % 32u);
}

void SleepNs(long long nNs) {
    struct timespec t = {static_cast<time_t>(nNs / 1000000000LL),
                         static_cast<long>(nNs % 1000000000LL)};
    nanosleep(&t, nullptr);
}

// ---- the holder record ------------------------------------------------

// This process's start time (field 22 of /proc/self/stat), read once per
// process id (a forked child reads its own).
uint32_t g_nStartPid = 0;
unsigned long long g_nStart = 0;

unsigned long long OwnStartTime(uint32_t nPid) {
    if (__atomic_load_n(&g_nStartPid, __ATOMIC_ACQUIRE) != nPid) {
        char szStat[1024];
        int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, szStat, sizeof(szStat) - 1) : -1;
        if (fd >= 0) {
            close(fd);
        }
        if (n <= 0) {
            return 0;
        }
        szStat[n] = '\0';
        // The command name may hold anything; the fields start after its last ')'.
        const char* p = strrchr(szStat, ')');
        for (int nField = 2; p != nullptr && nField < 22; ++nField) {
            p = strchr(p + 1, ' ');
        }
        if (p == nullptr) {
            return 0;
        }
        __atomic_store_n(&g_nStart, strtoull(p + 1, nullptr, 10), __ATOMIC_RELAXED);
        __atomic_store_n(&g_nStartPid, nPid, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&g_nStart, __ATOMIC_RELAXED);
}

// The pid is cleared first and set last, so that a reader that sees the
// same pid before and after reading the start time has a whole record.
void RecordHolder(EventRecord* pRecord) {
    uint32_t nPid = static_cast<uint32_t>(getpid());
    unsigned long long nStart = OwnStartTime(nPid);
    Store(&pRecord->nHolderPid, 0);
    Store(&pRecord->nHolderStartLo, static_cast<uint32_t>(nStart));
    Store(&pRecord->nHolderStartHi, static_cast<uint32_t>(nStart >> 32));
    Store(&pRecord->nHolderPid, nPid);
    Store(&pRecord->nLockedHolder, nPid);
    __atomic_fetch_add(&pRecord->nTakes, 1u, __ATOMIC_ACQ_REL);
}

void ClearHolder(EventRecord* pRecord) {
    uint32_t nPid = static_cast<uint32_t>(getpid());
    if (Load(&pRecord->nLockedHolder) == nPid) {
        Store(&pRecord->nLockedHolder, 0);
    }
    if (Load(&pRecord->nHolderPid) == nPid) {
        Store(&pRecord->nHolderPid, 0);
    }
}

// ---- the queue --------------------------------------------------------

void TakePlace(HostEventHandle* pHandle, EventRecord* pRecord) {
    pHandle->nTicket = __atomic_fetch_add(&pRecord->nNextTicket, 1u, __ATOMIC_ACQ_REL);
    pHandle->bQueued = true;
    pHandle->bSuspect = false;
    // A place whose byte another waiter still locks (65536 places ago)
    // cannot be told apart from a living one; it is left unlocked, and that
    // waiter is passed by once it is due.
    LockByte(pHandle->nFd, tqhost::QueueLockOffset(pHandle->nTicket));
}

void LeavePlace(HostEventHandle* pHandle, EventRecord* pRecord) {
    if (!pHandle->bQueued) {
        return;
    }
    // The next place is due when this one was: hand over, and wake it.
    uint32_t nServing = pHandle->nTicket;
    if (pRecord != nullptr &&
        __atomic_compare_exchange_n(&pRecord->nServing, &nServing, pHandle->nTicket + 1, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        FutexWakeBits(&pRecord->nServing, 0x7FFFFFFF, PlaceBit(pHandle->nTicket + 1));
    }
    if (pHandle->nFd >= 0) {
        UnlockByte(pHandle->nFd, tqhost::QueueLockOffset(pHandle->nTicket));
    }
    pHandle->bQueued = false;
}

// The place due now has no living waiter when nobody locks its byte, seen
// twice at least HandOver::kDeadPlaceGraceNs apart (a waiter locks its byte just after it
// took its place). Then the next place is due.
void PassDeadPlace(HostEventHandle* pHandle, EventRecord* pRecord, uint32_t nServing) {
    if (HeldElsewhere(pHandle->nFd, tqhost::QueueLockOffset(nServing))) {
        pHandle->bSuspect = false;
        return;
    }
    const long long nNow = MonotonicNs();
    if (!pHandle->bSuspect || pHandle->nSuspect != nServing) {
        pHandle->bSuspect = true;
        pHandle->nSuspect = nServing;
        pHandle->nSuspectSince = nNow;
        return;
    }
    if (nNow - pHandle->nSuspectSince < HandOver::kDeadPlaceGraceNs) {
        return;
    }
    pHandle->bSuspect = false;
    uint32_t nExpected = nServing;
    if (__atomic_compare_exchange_n(&pRecord->nServing, &nExpected, nServing + 1, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        FutexWakeBits(&pRecord->nServing, 0x7FFFFFFF, FUTEX_BITSET_MATCH_ANY);
    }
}

// ---- the locks of a turn ------------------------------------------------

bool LockNode(HostEventHandle* pHandle, int nNodeFd) {
    if (nNodeFd < 0) {
        return true;  // no node: no device to guard (every command fails at once)
    }
    if (pHandle->nNodeFd == nNodeFd) {
        return true;
    }
    // A node that cannot be locked at all (no such locks where it lives)
    // leaves the file's locks to serve alone.
    bool bTaken = false;
    if (LockHeldElsewhere(nNodeFd, tqhost::kNodeLockOffset, &bTaken)) {
        return false;
    }
    pHandle->nNodeFd = bTaken ? nNodeFd : -1;
    return true;
}

void UnlockNode(HostEventHandle* pHandle) {
    if (pHandle->nNodeFd >= 0) {
        UnlockByte(pHandle->nNodeFd, tqhost::kNodeLockOffset);
        pHandle->nNodeFd = -1;
    }
}

bool LockHolder(HostEventHandle* pHandle) {
    if (!pHandle->bHolderLocked && LockByte(pHandle->nFd, tqhost::kHolderLockOffset)) {
        pHandle->bHolderLocked = true;
    }
    return pHandle->bHolderLocked;
}

void UnlockHolder(HostEventHandle* pHandle) {
    if (pHandle->bHolderLocked && pHandle->nFd >= 0) {
        UnlockByte(pHandle->nFd, tqhost::kHolderLockOffset);
    }
    pHandle->bHolderLocked = false;
}

// A turn: the place is due and both locks are this handle's.
bool AtTurn(HostEventHandle* pHandle, EventRecord* pRecord) {
    return pHandle->bQueued && Load(&pRecord->nServing) == pHandle->nTicket &&
           pHandle->bHolderLocked;
}

// ---- the token ----------------------------------------------------------

// A glibc peer asleep on the word when the token is there gets the first
// chance at it. Where that chance went unused (a registered waiter that
// died, whose count never goes), the same count of waiters is not waited for
// again.
// False when the file shrank meanwhile.
bool GiveWay(HostEventHandle* pHandle, EventRecord* pRecord) {
    uint32_t nWaiters = Load(&pRecord->nWaiters);
    uint32_t v = Load(&pRecord->nValue);
    if (nWaiters == 0 || nWaiters == pHandle->nStaleWaiters || tqhost::EventCount(v) == 0) {
        return true;
    }
    SleepOnValue(pRecord, v, MonotonicNs() + HandOver::kGiveWayNs);
    if (!RecordIntact(pHandle->nFd)) {
        return false;
    }
    if (Load(&pRecord->nValue) == v) {
        pHandle->nStaleWaiters = nWaiters;
    }
    return true;
}

HostEventStep TakeAtTurn(HostEventHandle* pHandle, EventRecord* pRecord, long long nDeadline) {
    if (!GiveWay(pHandle, pRecord)) {
        return kEventWaiting;
    }
    if (TakeTokens(pRecord) || WaitForTokens(pRecord, nDeadline, pHandle->nFd)) {
        RecordHolder(pRecord);
        pHandle->bHeld = true;
        return kEventTaken;
    }
    if (!RecordIntact(pHandle->nFd)) {
        return kEventWaiting;
    }
    // The holder lock was free when this turn took it, so a holder recorded
    // by the library beside the token is no longer there.
    const uint32_t nLocked = Load(&pRecord->nLockedHolder);
    return nLocked != 0 && nLocked == Load(&pRecord->nHolderPid) ? kEventHolderDead : kEventWaiting;
}

// ---- the steps ----------------------------------------------------------

// The node lock alone, for a file that is not trusted.
HostEventStep WaitOnNode(HostEventHandle* pHandle, int nNodeFd, long long nDeadline) {
    for (;;) {
        if (LockNode(pHandle, nNodeFd)) {
            pHandle->bHeld = true;
            return kEventTaken;
        }
        long long nLeft = nDeadline - MonotonicNs();
        if (nLeft <= 0) {
            return kEventWaiting;
        }
        SleepNs(nLeft < HandOver::kLockPollNs ? nLeft : HandOver::kLockPollNs);
    }
}

HostEventStep WaitInQueue(HostEventHandle* pHandle, EventRecord* pRecord, int nNodeFd,
                          long long nDeadline) {
    for (;;) {
        if (!pHandle->bQueued) {
            TakePlace(pHandle, pRecord);
        }
        const uint32_t nServing = Load(&pRecord->nServing);
        const int32_t nAhead = static_cast<int32_t>(pHandle->nTicket - nServing);
        const long long nLeft = nDeadline - MonotonicNs();
        if (nAhead < 0) {
            // Passed by (this waiter stood still longer than the grace):
            // a new place at the end.
            UnlockByte(pHandle->nFd, tqhost::QueueLockOffset(pHandle->nTicket));
            pHandle->bQueued = false;
            continue;
        }
        if (nAhead == 0) {
            if (LockNode(pHandle, nNodeFd) && LockHolder(pHandle)) {
                return TakeAtTurn(pHandle, pRecord, nDeadline);
            }
            // Held by a process that does not queue in this file (one that
            // found it untrusted, or one of a name it shares): poll.
            if (nLeft <= 0) {
                return kEventWaiting;
            }
            SleepNs(nLeft < HandOver::kLockPollNs ? nLeft : HandOver::kLockPollNs);
            continue;
        }
        if (nLeft <= 0) {
            PassDeadPlace(pHandle, pRecord, nServing);
            return kEventWaiting;
        }
        FutexWaitUntil(&pRecord->nServing, nServing, nDeadline, PlaceBit(pHandle->nTicket));
        if (!RecordIntact(pHandle->nFd)) {
            return kEventWaiting;  // the next step finds it shrunk and leaves it
        }
    }
}

}  // namespace

HostEventStep HostEventWait(sem_t* pEvent, int nNodeFd) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    const long long nDeadline = MonotonicNs() + HandOver::kWaitStepNs;
    if (pHandle->bHeld) {
        return kEventTaken;
    }
    EventRecord* pRecord = MapRecord(pHandle);
    if (pRecord == nullptr) {
        return WaitOnNode(pHandle, nNodeFd, nDeadline);
    }
    HostEventStep eStep = WaitInQueue(pHandle, pRecord, nNodeFd, nDeadline);
    UnmapRecord(pRecord);
    return eStep;
}

HostEventHolder HostEventHolderGone(sem_t* pEvent) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    EventRecord* pRecord = MapRecord(pHandle);
    if (pRecord == nullptr) {
        return kHolderAlive;  // the node lock alone: its holder is alive while it holds it
    }
    HostEventHolder eHolder = kHolderAlive;
    const uint32_t nTakes = Load(&pRecord->nTakes);
    if (AtTurn(pHandle, pRecord) && tqhost::EventCount(Load(&pRecord->nValue)) == 0) {
        const uint32_t nLocked = Load(&pRecord->nLockedHolder);
        if (nLocked != 0 && nLocked == Load(&pRecord->nHolderPid)) {
            eHolder = kHolderDead;
        } else if (nTakes == pHandle->nWatchTakes) {
            // No take since the last check (an older library counts its
            // takes): the same unknown holder still has it.
            eHolder = kHolderUnknown;
        }
    }
    pHandle->nWatchTakes = nTakes;
    UnmapRecord(pRecord);
    return eHolder;
}

bool HostEventClaim(sem_t* pEvent) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    EventRecord* pRecord = MapRecord(pHandle);
    if (pRecord == nullptr) {
        return false;
    }
    bool bClaimed = false;
    if (AtTurn(pHandle, pRecord)) {
        // The token stays with whoever took it; should it come back late,
        // the release below finds the count at 1 and leaves it there.
        TakeTokens(pRecord);
        __atomic_fetch_add(&pRecord->nForced, 1u, __ATOMIC_ACQ_REL);
        RecordHolder(pRecord);
        pHandle->bHeld = true;
        bClaimed = true;
    }
    UnmapRecord(pRecord);
    return bClaimed;
}

void HostEventRelease(sem_t* pEvent) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    EventRecord* pRecord = MapRecord(pHandle);
    if (pRecord != nullptr) {
        // The record and the token go first: once the next turn comes, its
        // holder writes them.
        ClearHolder(pRecord);
        PostToken(pRecord);
    }
    if (pHandle->bHeld) {
        UnlockHolder(pHandle);
        UnlockNode(pHandle);
        LeavePlace(pHandle, pRecord);
        pHandle->bHeld = false;
    }
    UnmapRecord(pRecord);
}

void HostEventCancel(sem_t* pEvent) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    if (pHandle->bHeld || (!pHandle->bQueued && !pHandle->bHolderLocked && pHandle->nNodeFd < 0)) {
        return;
    }
    EventRecord* pRecord = MapRecord(pHandle);
    UnlockHolder(pHandle);
    UnlockNode(pHandle);
    LeavePlace(pHandle, pRecord);
    UnmapRecord(pRecord);
}

void HostEventNodeReopened(sem_t* pEvent, int nNodeFd) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    // The old descriptor is closed, and its lock with it.
    pHandle->nNodeFd = -1;
    if (pHandle->bHeld) {
        LockNode(pHandle, nNodeFd);
    }
}
