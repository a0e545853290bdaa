// SPDX-License-Identifier: MIT
// The semaphore's file: found or made with the device's access, mapped
// only for the length of one step, and the table of handles.
//
// Who may write the file decides what it holds, so a file counts only when
// every user who can write it can also use the device (file_access.h). A
// file that fails this (planted by another user, or made by a program with
// a wider mode) could have been written by someone without access to the
// device: as root it is replaced; otherwise it is left alone, and the
// device node's own lock serves the object, which no such user can take.
//
// The file is mapped for one step at a time, after checking its size: a
// file shrunk by someone who can write it cannot end the process with
// SIGBUS between steps.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "os/file_access.h"
#include "os/host_event.h"
#include "os/host_event_internal.h"

namespace {

using tqhost::EventRecord;

// Enough for the 26 slot objects and the objects an application makes.
constexpr int kMaxHandles = 128;
constexpr int kCreateRounds = 4;

HostEventHandle Handles[kMaxHandles];

// Threads may connect different objects at the same time: a free handle is
// claimed with one atomic exchange, so that no two objects get the same.
HostEventHandle* NewHandle(int fd) {
    for (HostEventHandle& handle : Handles) {
        bool bFree = false;
        if (__atomic_compare_exchange_n(&handle.bUsed, &bFree, true, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            HostEventHandle fresh;
            memset(&fresh, 0, sizeof(fresh));
            fresh.bUsed = true;
            fresh.nFd = fd;
            fresh.nNodeFd = -1;
            handle = fresh;
            return &handle;
        }
    }
    return nullptr;
}

// A descriptor of the library never takes 0, 1 or 2: a process started
// with a standard stream closed would otherwise write its output into the
// semaphore's file.
int AboveStreams(int fd) {
    if (fd >= 0 && fd <= 2) {
        int nMoved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = nMoved;
    }
    return fd;
}

// The usable form of an existing file: a regular file with no second name, at
// least glibc's 16 bytes, grown to the whole record.
bool Usable(int fd, struct stat* pSt) {
    if (fstat(fd, pSt) != 0 || !S_ISREG(pSt->st_mode) || pSt->st_nlink > 1 ||
        pSt->st_size < static_cast<off_t>(tqhost::kGlibcSize)) {
        return false;
    }
    return pSt->st_size >= static_cast<off_t>(tqhost::kRecordSize) ||
           ftruncate(fd, tqhost::kRecordSize) == 0;
}

enum class Found { kUsed, kAbsent, kUntrusted, kError };

Found OpenExisting(const char* pszPath, const AccessList& node, int* pFd) {
    *pFd = AboveStreams(open(pszPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (*pFd < 0) {
        if (errno == ENOENT) {
            return Found::kAbsent;
        }
        // A link, a directory, a file this user may not open: nothing to use.
        return errno == ELOOP || errno == EISDIR || errno == EACCES || errno == EPERM ||
                       errno == ENXIO
                   ? Found::kUntrusted
                   : Found::kError;
    }
    struct stat st;
    AccessList file;
    bool bTrusted = false;
    if (fstat(*pFd, &st) == 0) {
        ReadAccess(*pFd, st, &file);
        bTrusted = WritersMayUseDevice(file, node) && Usable(*pFd, &st);
    }
    if (!bTrusted) {
        close(*pFd);
        *pFd = -1;
        return Found::kUntrusted;
    }
    return Found::kUsed;
}

// A new file appears whole, with its access: the record is written into a
// file of a private name, which is then renamed to the name unless that
// exists.
Found CreateNew(const char* pszPath, const AccessList& node, int* pFd) {
    char szTemp[128];
    snprintf(szTemp, sizeof(szTemp), "%s.%ld.%ld", pszPath, static_cast<long>(getpid()),
             static_cast<long>(gettid()));
    unlink(szTemp);  // left by a process of the same id that was killed
    *pFd = AboveStreams(open(szTemp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (*pFd < 0) {
        return Found::kError;
    }
    EventRecord record;
    memset(&record, 0, sizeof(record));
    record.nValue = tqhost::kValueOne;
    record.nPrivate = tqhost::kSharedFutex;
    bool bWritten =
        pwrite(*pFd, &record, sizeof(record), 0) == static_cast<ssize_t>(sizeof(record));
    if (bWritten) {
        GiveDeviceAccess(*pFd, node);
    }
    if (!bWritten || renameat2(AT_FDCWD, szTemp, AT_FDCWD, pszPath, RENAME_NOREPLACE) != 0) {
        const bool bExists = bWritten && errno == EEXIST;
        unlink(szTemp);
        close(*pFd);
        *pFd = -1;
        return bExists ? Found::kAbsent : Found::kError;
    }
    return Found::kUsed;
}

// Root removes a file it may not trust, so that the next round makes it
// anew. Whatever stands at the name goes, a directory included.
bool RemoveUntrusted(const char* pszPath) {
    return unlink(pszPath) == 0 || errno == ENOENT || (errno == EISDIR && rmdir(pszPath) == 0);
}

}  // namespace

sem_t* HostEventOpen(const char* pszName, int nNodeFd, HostEventTrust* peTrust) {
    *peTrust = kEventTrusted;
    char szPath[96];
    struct stat nodeSt;
    if (!tqhost::EventPath(pszName, szPath, sizeof(szPath)) || nNodeFd < 0 ||
        fstat(nNodeFd, &nodeSt) != 0) {
        return nullptr;
    }
    AccessList node;
    ReadAccess(nNodeFd, nodeSt, &node);

    // Another process may create or (a program of another implementation)
    // remove the name between the steps; a few rounds settle it.
    int fd = -1;
    Found found = Found::kError;
    for (int nRound = 0; nRound < kCreateRounds; ++nRound) {
        found = OpenExisting(szPath, node, &fd);
        if (found == Found::kUntrusted && geteuid() == 0 && RemoveUntrusted(szPath)) {
            *peTrust = kEventReplaced;
            found = Found::kAbsent;
        }
        if (found == Found::kAbsent) {
            found = CreateNew(szPath, node, &fd);
        }
        if (found != Found::kAbsent) {
            break;
        }
    }
    if (found == Found::kUntrusted) {
        *peTrust = kEventRefused;
        fd = -1;
    } else if (found != Found::kUsed) {
        return nullptr;
    }
    HostEventHandle* pHandle = NewHandle(fd);
    if (pHandle == nullptr && fd >= 0) {
        close(fd);
    }
    return reinterpret_cast<sem_t*>(pHandle);
}

void HostEventClose(sem_t* pEvent) {
    HostEventHandle* pHandle = HandleOf(pEvent);
    if (pHandle == nullptr) {
        return;
    }
    if (pHandle->bHeld) {
        HostEventRelease(pEvent);
    }
    HostEventCancel(pEvent);
    if (pHandle->nFd >= 0) {
        close(pHandle->nFd);  // drops every lock this handle holds on the file
    }
    HostEventHandle fresh;
    memset(&fresh, 0, sizeof(fresh));
    fresh.nFd = -1;
    fresh.nNodeFd = -1;
    *pHandle = fresh;
    __atomic_store_n(&pHandle->bUsed, false, __ATOMIC_RELEASE);
}

EventRecord* MapRecord(HostEventHandle* pHandle) {
    if (pHandle->nFd < 0) {
        return nullptr;
    }
    if (!RecordIntact(pHandle->nFd)) {
        // Shrunk: never map it again. The node lock serves from now on.
        close(pHandle->nFd);
        pHandle->nFd = -1;
        pHandle->bQueued = false;
        pHandle->bHolderLocked = false;
        return nullptr;
    }
    void* p =
        mmap(nullptr, tqhost::kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, pHandle->nFd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<EventRecord*>(p);
}

bool RecordIntact(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(tqhost::kRecordSize);
}

void UnmapRecord(EventRecord* pRecord) {
    if (pRecord != nullptr) {
        munmap(pRecord, tqhost::kRecordSize);
    }
}

long long MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

namespace {

int LockCommand(int fd, int nCommand, short nType, long long nOffset, struct flock* pLock) {
    memset(pLock, 0, sizeof(*pLock));
    pLock->l_type = nType;
    pLock->l_whence = SEEK_SET;
    pLock->l_start = static_cast<off_t>(nOffset);
    pLock->l_len = 1;
    return fcntl(fd, nCommand, pLock);
}

}  // namespace

bool LockByte(int fd, long long nOffset) {
    struct flock lock;
    return LockCommand(fd, F_OFD_SETLK, F_WRLCK, nOffset, &lock) == 0;
}

bool LockHeldElsewhere(int fd, long long nOffset, bool* pbTaken) {
    struct flock lock;
    *pbTaken = LockCommand(fd, F_OFD_SETLK, F_WRLCK, nOffset, &lock) == 0;
    return !*pbTaken && (errno == EAGAIN || errno == EACCES);
}

void UnlockByte(int fd, long long nOffset) {
    struct flock lock;
    LockCommand(fd, F_OFD_SETLK, F_UNLCK, nOffset, &lock);
}

bool HeldElsewhere(int fd, long long nOffset) {
    struct flock lock;
    // An error answers "held": a place is never taken from a waiter that
    // cannot be seen.
    return LockCommand(fd, F_OFD_GETLK, F_WRLCK, nOffset, &lock) != 0 || lock.l_type != F_UNLCK;
}
