// SPDX-License-Identifier: MIT
// The device semaphore shared by every process of the host: the 32-bit
// glibc sem_t layout in /dev/shm, futex waits on the shared word, and the
// holder record that makes the forced open safe.
#include "service/host_event.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kShmPrefix[] = "/dev/shm/sem.";
constexpr uint32_t kValueOne = 2u;     // a count of 1 in the value word
constexpr uint32_t kWaiterBit = 1u;    // set by a waiter before it sleeps
constexpr int32_t kSharedFutex = 128;  // glibc's flag for process-shared
constexpr off_t kGlibcSize = 16;       // sizeof(sem_t) of 32-bit glibc
constexpr long kWaitNs = 100L * 1000L * 1000L;
constexpr int kCreateRounds = 4;

HostEventRecord* Record(sem_t* pEvent) {
    return reinterpret_cast<HostEventRecord*>(pEvent);
}

uint32_t Load(const uint32_t* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void Store(uint32_t* p, uint32_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
bool Exchange(uint32_t* p, uint32_t* pExpected, uint32_t nDesired) {
    return __atomic_compare_exchange_n(p, pExpected, nDesired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// The kernel's timespec of the plain futex call: two longs in both builds
// (the 32-bit call takes 32-bit seconds whatever the C library's time_t).
struct FutexTimeout {
    long tv_sec;
    long tv_nsec;
};

void FutexWait(uint32_t* pWord, uint32_t nExpected, long nNs) {
    FutexTimeout timeout = {nNs / 1000000000L, nNs % 1000000000L};
    syscall(SYS_futex, pWord, FUTEX_WAIT, nExpected, &timeout, nullptr, 0);
}

void FutexWake(uint32_t* pWord, int nCount) {
    syscall(SYS_futex, pWord, FUTEX_WAKE, nCount, nullptr, nullptr, 0);
}

long long MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// State letter and start time of a process from /proc/PID/stat. 1: read;
// 0: no such process; -1: it cannot be read (it may be running).
int ReadProcStat(uint32_t nPid, char* pcState, unsigned long long* pnStart) {
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/%u/stat", static_cast<unsigned int>(nPid));
    int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    char szStat[1024];
    ssize_t n = read(fd, szStat, sizeof(szStat) - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    szStat[n] = '\0';
    // The command name may hold anything; the fields start after its last ')'.
    const char* p = strrchr(szStat, ')');
    if (p == nullptr || p[1] != ' ') {
        return -1;
    }
    p += 2;
    *pcState = *p;
    // The state is field 3, the start time field 22.
    for (int nField = 3; nField < 22; ++nField) {
        p = strchr(p, ' ');
        if (p == nullptr) {
            return -1;
        }
        ++p;
    }
    *pnStart = strtoull(p, nullptr, 10);
    return 1;
}

// Records this process as the holder. Only the holder writes the record;
// the pid is cleared first and set last, so a reader that sees the same
// pid before and after reading the start time has a whole record.
// This process's start time, read once per process id (a forked child
// reads its own): every thread of the process reads and would store the
// same value, and the id is stored after the time.
uint32_t g_nStartPid = 0;
unsigned long long g_nStart = 0;

unsigned long long OwnStartTime(uint32_t nPid) {
    if (Load(&g_nStartPid) != nPid) {
        char cState = 0;
        unsigned long long nStart = 0;
        if (ReadProcStat(nPid, &cState, &nStart) != 1) {
            return 0;  // read again next time
        }
        __atomic_store_n(&g_nStart, nStart, __ATOMIC_RELAXED);
        Store(&g_nStartPid, nPid);
    }
    return __atomic_load_n(&g_nStart, __ATOMIC_RELAXED);
}

void RecordHolder(HostEventRecord* pRec) {
    uint32_t nPid = static_cast<uint32_t>(getpid());
    unsigned long long nStart = OwnStartTime(nPid);
    Store(&pRec->nHolderPid, 0);
    Store(&pRec->nHolderStartLo, static_cast<uint32_t>(nStart));
    Store(&pRec->nHolderStartHi, static_cast<uint32_t>(nStart >> 32));
    Store(&pRec->nHolderPid, nPid);
}

bool TryTake(HostEventRecord* pRec) {
    uint32_t v = Load(&pRec->nValue);
    while (v >= kValueOne) {
        if (Exchange(&pRec->nValue, &v, v - kValueOne)) {
            return true;
        }
    }
    return false;
}

// A recorded holder is running when its pid exists, is not a zombie and
// started at the recorded time. Unknown answers count as running.
bool HolderRunning(uint32_t nPid, unsigned long long nStart) {
    if (kill(static_cast<pid_t>(nPid), 0) != 0 && errno == ESRCH) {
        return false;
    }
    char cState = 0;
    unsigned long long nNow = 0;
    int nRead = ReadProcStat(nPid, &cState, &nNow);
    if (nRead == 0) {
        return false;
    }
    if (nRead < 0) {
        return true;
    }
    if (cState == 'Z' || cState == 'X') {
        return false;
    }
    return nStart == 0 || nNow == nStart;
}

sem_t* MapEvent(int fd) {
    void* p = mmap(nullptr, sizeof(HostEventRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<sem_t*>(p);
}

// An existing semaphore file: a regular file of at least glibc's 16 bytes,
// grown to the 32 bytes of the record when a glibc peer made it.
sem_t* OpenExisting(const char* pszPath) {
    int fd = open(pszPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kGlibcSize ||
        (st.st_size < static_cast<off_t>(sizeof(HostEventRecord)) &&
         ftruncate(fd, sizeof(HostEventRecord)) != 0)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    return MapEvent(fd);
}

// A new semaphore appears whole: the record is written into a file of a
// private name, which is then renamed to the name unless that exists.
// 0666 whatever the umask, so that every user of the host can take it.
sem_t* CreateNew(const char* pszPath) {
    char szTemp[128];
    snprintf(szTemp, sizeof(szTemp), "%s.%ld.%ld", pszPath, static_cast<long>(getpid()),
             static_cast<long>(syscall(SYS_gettid)));
    unlink(szTemp);  // left by a process of the same id that was killed
    int fd = open(szTemp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    HostEventRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.nValue = kValueOne;
    rec.nPrivate = kSharedFutex;
    bool bWritten = pwrite(fd, &rec, sizeof(rec), 0) == static_cast<ssize_t>(sizeof(rec)) &&
                    fchmod(fd, 0666) == 0;
    if (!bWritten || renameat2(AT_FDCWD, szTemp, AT_FDCWD, pszPath, RENAME_NOREPLACE) != 0) {
        int nErr = bWritten ? errno : EIO;
        unlink(szTemp);
        close(fd);
        errno = nErr;
        return nullptr;
    }
    return MapEvent(fd);
}

}  // namespace

bool HostEventPath(const char* pszName, char* pszPath, unsigned int nSize) {
    int n = snprintf(pszPath, nSize, "%s%s", kShmPrefix, pszName);
    return n > 0 && static_cast<unsigned int>(n) < nSize && strchr(pszName, '/') == nullptr;
}

sem_t* HostEventOpen(const char* pszName) {
    char szPath[96];
    if (!HostEventPath(pszName, szPath, sizeof(szPath))) {
        return nullptr;
    }
    // Another process may create or (a peer of another implementation)
    // remove the name between the two steps; a few rounds settle it.
    for (int nRound = 0; nRound < kCreateRounds; ++nRound) {
        sem_t* pEvent = OpenExisting(szPath);
        if (pEvent != nullptr || errno != ENOENT) {
            return pEvent;
        }
        pEvent = CreateNew(szPath);
        if (pEvent != nullptr || errno != EEXIST) {
            return pEvent;
        }
    }
    return nullptr;
}

void HostEventClose(sem_t* pEvent) {
    if (pEvent != nullptr) {
        munmap(pEvent, sizeof(HostEventRecord));
    }
}

bool HostEventWait(sem_t* pEvent) {
    HostEventRecord* pRec = Record(pEvent);
    bool bTaken = TryTake(pRec);
    if (!bTaken) {
        // As glibc's 32-bit semaphore: count in as a waiter, set the waiter
        // bit so that a post wakes the word, sleep while the count is 0.
        __atomic_fetch_add(&pRec->nWaiters, 1u, __ATOMIC_ACQ_REL);
        long long nDeadline = MonotonicNs() + kWaitNs;
        uint32_t v = Load(&pRec->nValue);
        for (;;) {
            if (v >= kValueOne) {
                if (Exchange(&pRec->nValue, &v, v - kValueOne)) {
                    bTaken = true;
                    break;
                }
                continue;
            }
            if ((v & kWaiterBit) == 0 && !Exchange(&pRec->nValue, &v, v | kWaiterBit)) {
                continue;
            }
            long long nLeft = nDeadline - MonotonicNs();
            if (nLeft <= 0) {
                break;
            }
            FutexWait(&pRec->nValue, kWaiterBit, static_cast<long>(nLeft));
            v = Load(&pRec->nValue);
        }
        // The last waiter clears the bit; tokens that arrived meanwhile
        // wake as many other sleepers.
        if (Load(&pRec->nWaiters) == 1) {
            uint32_t nOld = __atomic_fetch_and(&pRec->nValue, ~kWaiterBit, __ATOMIC_ACQ_REL);
            if (nOld >= kValueOne) {
                FutexWake(&pRec->nValue, static_cast<int>(nOld >> 1));
            }
        }
        __atomic_fetch_sub(&pRec->nWaiters, 1u, __ATOMIC_ACQ_REL);
    }
    if (bTaken) {
        __atomic_fetch_add(&pRec->nTakes, 1u, __ATOMIC_ACQ_REL);
        RecordHolder(pRec);
    }
    return bTaken;
}

void HostEventRelease(sem_t* pEvent) {
    HostEventRecord* pRec = Record(pEvent);
    // The record goes first: once the value is 1 the next holder writes it.
    if (Load(&pRec->nHolderPid) == static_cast<uint32_t>(getpid())) {
        Store(&pRec->nHolderPid, 0);
    }
    uint32_t v = Load(&pRec->nValue);
    do {
        if (v >= kValueOne) {
            return;  // never above 1
        }
    } while (!Exchange(&pRec->nValue, &v, v + kValueOne));
    if ((v & kWaiterBit) != 0) {
        FutexWake(&pRec->nValue, 1);
    }
}

int HostEventValue(sem_t* pEvent) {
    return static_cast<int>(Load(&Record(pEvent)->nValue) >> 1);
}

void HostEventWatchStart(sem_t* pEvent, HostEventWatch* pWatch) {
    pWatch->nTakes = Load(&Record(pEvent)->nTakes);
}

bool HostEventHolderGone(sem_t* pEvent, HostEventWatch* pWatch) {
    HostEventRecord* pRec = Record(pEvent);
    uint32_t nTakes = Load(&pRec->nTakes);
    uint32_t nValue = Load(&pRec->nValue);
    uint32_t nPid = Load(&pRec->nHolderPid);
    unsigned long long nStart =
        (static_cast<unsigned long long>(Load(&pRec->nHolderStartHi)) << 32) |
        Load(&pRec->nHolderStartLo);
    uint32_t nPidAgain = Load(&pRec->nHolderPid);
    bool bGone = nTakes == pWatch->nTakes && nValue < kValueOne && nPid == nPidAgain &&
                 (nPid == 0 || !HolderRunning(nPid, nStart));
    pWatch->nTakes = nTakes;
    return bGone;
}

bool HostEventClaim(sem_t* pEvent, HostEventWatch* pWatch) {
    HostEventRecord* pRec = Record(pEvent);
    uint32_t nTakes = pWatch->nTakes;
    if (Load(&pRec->nValue) >= kValueOne || !Exchange(&pRec->nTakes, &nTakes, nTakes + 1)) {
        return false;
    }
    pWatch->nTakes = nTakes + 1;
    __atomic_fetch_add(&pRec->nForced, 1u, __ATOMIC_ACQ_REL);
    RecordHolder(pRec);
    return true;
}
