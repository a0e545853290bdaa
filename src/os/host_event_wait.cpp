// SPDX-License-Identifier: MIT
// The value word of the semaphore, in the layout of the 32-bit glibc sem_t
// (count << 1 and the waiter bit, then the count of registered waiters at
// byte 12), waited on and posted step for step as glibc 2.36 does it for
// that layout (nptl/sem_waitcommon.c: __new_sem_wait_fast,
// __new_sem_wait_slow and __sem_wait_32_finish for !__HAVE_64B_ATOMICS;
// nptl/sem_post.c: __new_sem_post). A 32-bit program blocked in sem_wait
// on the same name depends on every step: a waiter that leaves must set the
// waiter bit again when it finds it was not the last one, or the sleeper
// stays asleep while the count is 1.
//
// Two steps differ from glibc's on purpose, and say so where they are: a
// take by the library takes every token, so that the count never stays
// above 1 after a peer posted more than it took; and a post never raises a
// count that is already 1 or more.
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "os/host_event_internal.h"

using tqhost::EventRecord;
using tqhost::kValueOne;
using tqhost::kWaiterBit;

namespace {

// glibc's SEM_VALUE_SHIFT and SEM_NWAITERS_MASK.
constexpr unsigned int kValueShift = 1;

uint32_t LoadRelaxed(uint32_t* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

bool CasWeak(uint32_t* p, uint32_t* pExpected, uint32_t nDesired, int nOrder) {
    return __atomic_compare_exchange_n(p, pExpected, nDesired, true, nOrder, __ATOMIC_RELAXED);
}

// The take of the library: every token, keeping the waiter bit (glibc
// takes one: v - (1 << SEM_VALUE_SHIFT)).
uint32_t Taken(uint32_t v) {
    return v & kWaiterBit;
}

// __sem_wait_32_finish: stop being a registered waiter.
void SemWait32Finish(EventRecord* pRecord) {
    // The waiter bit is still set; unset it if this seems to be the last
    // waiter, before counting out, so that waiters entering later see it.
    unsigned int wguess = __atomic_load_n(&pRecord->nWaiters, __ATOMIC_RELAXED);
    if (wguess == 1) {
        __atomic_fetch_and(&pRecord->nValue, ~kWaiterBit, __ATOMIC_ACQUIRE);
    }
    // Count out, and see whether the guess was right.
    unsigned int wfinal = __atomic_fetch_sub(&pRecord->nWaiters, 1u, __ATOMIC_RELEASE);
    if (wfinal > 1 && wguess == 1) {
        // Wrong: another waiter came in meanwhile. Set the bit again and
        // wake as many sleepers as there are tokens; later posts wake the
        // rest, since the bit is set again.
        unsigned int v = __atomic_fetch_or(&pRecord->nValue, kWaiterBit, __ATOMIC_RELAXED);
        v >>= kValueShift;
        if (v > 0) {
            FutexWakeBits(&pRecord->nValue, static_cast<int>(v), FUTEX_BITSET_MATCH_ANY);
        }
    }
}

// The kernel's timespec of the futex calls: two longs in both builds.
struct FutexTime {
    long tv_sec;
    long tv_nsec;
};

}  // namespace

int FutexWaitUntil(uint32_t* pWord, uint32_t nExpected, long long nDeadlineNs, uint32_t nBits) {
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock, so
    // that a wait woken early and begun again keeps its deadline. The
    // shared (not private) futex: glibc's nPrivate of 128 says so.
    FutexTime deadline = {static_cast<long>(nDeadlineNs / 1000000000LL),
                          static_cast<long>(nDeadlineNs % 1000000000LL)};
    long r = syscall(SYS_futex, pWord, FUTEX_WAIT_BITSET, nExpected, &deadline, nullptr, nBits);
    return r == 0 ? 0 : errno;
}

void FutexWakeBits(uint32_t* pWord, int nCount, uint32_t nBits) {
    syscall(SYS_futex, pWord, FUTEX_WAKE_BITSET, nCount, nullptr, nullptr, nBits);
}

bool TakeTokens(EventRecord* pRecord) {
    // __new_sem_wait_fast with definitive_result: retry a failed weak CAS.
    uint32_t v = LoadRelaxed(&pRecord->nValue);
    while ((v >> kValueShift) != 0) {
        if (CasWeak(&pRecord->nValue, &v, Taken(v), __ATOMIC_ACQUIRE)) {
            return true;
        }
    }
    return false;
}

bool WaitForTokens(EventRecord* pRecord, long long nDeadlineNs, int fd) {
    // __new_sem_wait_slow, 32-bit branch. Register as a waiter (acquire, so
    // that this waiter sees a waiter before it that unset the bit).
    __atomic_fetch_add(&pRecord->nWaiters, 1u, __ATOMIC_ACQUIRE);
    bool bTaken = false;
    uint32_t v = LoadRelaxed(&pRecord->nValue);
    for (;;) {
        bool bTimedOut = false;
        do {
            // About to block: make sure the waiter bit is set (release, so
            // that a waiter that unsets it sees this one registered).
            do {
                if ((v & kWaiterBit) != 0) {
                    break;
                }
            } while (!CasWeak(&pRecord->nValue, &v, v | kWaiterBit, __ATOMIC_RELEASE));
            // No token: sleep on the word as long as it reads "none, waiters".
            if ((v >> kValueShift) == 0) {
                int err = FutexWaitUntil(&pRecord->nValue, kWaiterBit, nDeadlineNs,
                                         FUTEX_BITSET_MATCH_ANY);
                if (!RecordIntact(fd)) {
                    // Shrunk while this waiter slept: touching the mapping
                    // now would end the process. The file is given up.
                    return false;
                }
                if (err == ETIMEDOUT || err == EINTR) {
                    bTimedOut = true;
                    break;
                }
                v = LoadRelaxed(&pRecord->nValue);
            }
        } while ((v >> kValueShift) == 0);
        if (bTimedOut) {
            break;
        }
        // A token is there: grab (acquire, to synchronise with its post).
        if (CasWeak(&pRecord->nValue, &v, Taken(v), __ATOMIC_ACQUIRE)) {
            bTaken = true;
            break;
        }
    }
    SemWait32Finish(pRecord);
    return bTaken;
}

void PostToken(EventRecord* pRecord) {
    // __new_sem_post, 32-bit branch, but never above 1: a count that is
    // already 1 (the late post of a holder that an open forced its way past)
    // stays, where glibc would add one.
    uint32_t v = LoadRelaxed(&pRecord->nValue);
    do {
        if ((v >> kValueShift) != 0) {
            return;
        }
    } while (!CasWeak(&pRecord->nValue, &v, v + kValueOne, __ATOMIC_RELEASE));
    // A waiter may sleep on the word: wake one.
    if ((v & kWaiterBit) != 0) {
        FutexWakeBits(&pRecord->nValue, 1, FUTEX_BITSET_MATCH_ANY);
    }
}

void SleepOnValue(EventRecord* pRecord, uint32_t nValue, long long nDeadlineNs) {
    FutexWaitUntil(&pRecord->nValue, nValue, nDeadlineNs, FUTEX_BITSET_MATCH_ANY);
}
